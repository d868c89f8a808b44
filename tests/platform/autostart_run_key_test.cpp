// Start at login on Windows: the value in the Run key, read back from the
// registry. HKEY_CURRENT_USER is redirected to a key of the test's own for the
// whole test, so the user's real Run key is never touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "autostart_contract.h"
#include "base/random.h"
#include "platform/autostart.h"
#include "support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

const wchar_t* const kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKey : public ::testing::Test {
 protected:
  void SetUp() override {
    keyPath_ = L"Software\\kestrune-tests\\" + test::wide(randomHex(8));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &testKey_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, testKey_), ERROR_SUCCESS);
    overridden_ = true;
    // Prove the redirection before anything writes to "HKEY_CURRENT_USER".
    HKEY probe;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"redirection-probe", 0, nullptr, 0, KEY_READ,
                              nullptr, &probe, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(probe);
    HKEY seen;
    ASSERT_EQ(RegOpenKeyExW(testKey_, L"redirection-probe", 0, KEY_READ, &seen), ERROR_SUCCESS)
        << "HKEY_CURRENT_USER is not redirected to the test key";
    RegCloseKey(seen);
  }

  void TearDown() override {
    if (overridden_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (testKey_) RegCloseKey(testKey_);
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\kestrune-tests");  // only when empty
  }

  // The data of a Run value, or nothing when there is no such value.
  std::optional<std::wstring> runValue(const std::wstring& name) {
    wchar_t data[2048];
    DWORD size = sizeof data;
    DWORD type = 0;
    LONG r = RegGetValueW(testKey_, kRun, name.c_str(), RRF_RT_REG_SZ, &type, data, &size);
    if (r != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(data);
  }

  size_t runValueCount() {
    HKEY run;
    if (RegOpenKeyExW(testKey_, kRun, 0, KEY_READ, &run) != ERROR_SUCCESS) return 0;
    DWORD count = 0;
    RegQueryInfoKeyW(run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(run);
    return count;
  }

  std::wstring keyPath_;
  HKEY testKey_ = nullptr;
  bool overridden_ = false;
};

TEST_F(RunKey, ValueHoldsThePathQuotedOnlyWhenItMustBe) {
  struct Case {
    const wchar_t* path;
    const wchar_t* data;
  };
  const Case cases[] = {
      {L"C:\\kestrune\\kestrune.exe", L"C:\\kestrune\\kestrune.exe"},
      {L"C:\\Program Files\\kestrune\\kestrune.exe",
       L"\"C:\\Program Files\\kestrune\\kestrune.exe\""},
      {L"C:\\tab\there\\kestrune.exe", L"\"C:\\tab\there\\kestrune.exe\""},
      {L"C:\\报告 文件夹\\kestrune.exe", L"\"C:\\报告 文件夹\\kestrune.exe\""},
      {L"\\\\server\\share name\\k.exe", L"\"\\\\server\\share name\\k.exe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::utf8(c.path));
    AutostartEntry entry{"kestrune", fs::path(c.path)};
    ASSERT_TRUE(enableAutostart(entry));
    auto value = runValue(L"kestrune");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.data);
    EXPECT_EQ(runValueCount(), 1u);
    EXPECT_TRUE(*autostartEnabled(entry));

    ASSERT_TRUE(disableAutostart(entry));
    EXPECT_FALSE(runValue(L"kestrune"));
    EXPECT_FALSE(*autostartEnabled(entry));
  }
}

TEST_F(RunKey, EnablingTakesOverValuesOfThisProgramUnderOtherNames) {
  fs::path program = L"C:\\Program Files\\kestrune\\kestrune.exe";
  ASSERT_TRUE(enableAutostart({"kestrune-old", program}));
  // The same program in other letter case is still the same program.
  ASSERT_TRUE(enableAutostart({"kestrune-upper", L"C:\\PROGRAM FILES\\KESTRUNE\\KESTRUNE.EXE"}));
  ASSERT_TRUE(enableAutostart({"other", L"C:\\other\\other.exe"}));

  ASSERT_TRUE(enableAutostart({"kestrune", program}));
  EXPECT_TRUE(runValue(L"kestrune"));
  EXPECT_FALSE(runValue(L"kestrune-old"));
  EXPECT_FALSE(runValue(L"kestrune-upper"));
  EXPECT_EQ(runValue(L"other"), L"C:\\other\\other.exe");
}

TEST_F(RunKey, DisablingLeavesValuesOfOtherPrograms) {
  fs::path installed = L"C:\\Program Files\\kestrune\\kestrune.exe";
  fs::path build = L"C:\\src\\kestrune\\build\\kestrune.exe";
  ASSERT_NO_FATAL_FAILURE(test::expectDisablingIsPerProgram(installed, build));
  // A missing key is nothing to remove too.
  ASSERT_EQ(RegDeleteTreeW(testKey_, L"Software"), ERROR_SUCCESS);
  ASSERT_TRUE(disableAutostart({"kestrune", installed}));
  auto enabled = autostartEnabled({"kestrune", installed});
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
}

}  // namespace
}  // namespace kestrune::platform
