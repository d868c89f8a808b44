// Reading the organisation's policy where the system keeps it: on Windows the
// values of a key below HKEY_LOCAL_MACHINE (a key of the test's own), on
// Linux a file whose directories nobody else could have written.
#include <gtest/gtest.h>

#include "base/random.h"
#include "platform/managed_policy.h"

#ifdef _WIN32
#include <windows.h>

#include <map>

#include "support.h"
#else
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.h"
#endif

namespace kestrune::platform {
namespace {

#ifdef _WIN32

TEST(ManagedPolicy, TheInstalledProgramReadsThePoliciesKey) {
  EXPECT_EQ(defaultPolicyLocation(), "HKEY_LOCAL_MACHINE\\Software\\Policies\\kestrune");
}

TEST(ManagedPolicy, ValuesOfAMachineKey) {
  std::wstring sub = L"Software\\kestrune-tests\\policy-" + test::wide(randomHex(6));
  // The name is ASCII, so each wide character is one byte.
  std::string location = "HKEY_LOCAL_MACHINE\\";
  for (wchar_t c : sub) location.push_back(static_cast<char>(c));

  auto absent = readManagedPolicy(location);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->present);

  HKEY key = nullptr;
  LONG made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (made != ERROR_SUCCESS) GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable here";
  const wchar_t url[] = L"https://corp.example";
  RegSetValueExW(key, L"companyUrl", 0, REG_SZ, reinterpret_cast<const BYTE*>(url), sizeof url);
  DWORD off = 0;
  RegSetValueExW(key, L"localTasks", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
  const wchar_t roots[] = L"C:\\Work\0D:\\Share\0";
  RegSetValueExW(key, L"grantRoots", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(roots),
                 sizeof roots);
  RegCloseKey(key);

  auto read = readManagedPolicy(location);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, sub.c_str());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->present);
  EXPECT_TRUE(read->fromValues);
  ASSERT_EQ(read->values.size(), 3u);
  std::map<std::string, PolicyValue> byName;
  for (const auto& v : read->values) byName[v.name] = v;
  EXPECT_EQ(byName["companyUrl"].kind, PolicyValue::Kind::Text);
  EXPECT_EQ(byName["companyUrl"].text, "https://corp.example");
  EXPECT_EQ(byName["localTasks"].kind, PolicyValue::Kind::Number);
  EXPECT_EQ(byName["localTasks"].number, 0);
  EXPECT_EQ(byName["grantRoots"].kind, PolicyValue::Kind::TextList);
  EXPECT_EQ(byName["grantRoots"].texts, (std::vector<std::string>{"C:\\Work", "D:\\Share"}));
}

TEST(ManagedPolicy, OnlyMachineKeysCount) {
  auto r = readManagedPolicy("HKEY_CURRENT_USER\\Software\\Policies\\kestrune");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "HKEY_CURRENT_USER\\Software\\Policies\\kestrune: not a key of HKEY_LOCAL_MACHINE");
}

#else

TEST(ManagedPolicy, TheInstalledProgramReadsTheEtcFile) {
  EXPECT_EQ(defaultPolicyLocation(), "/etc/kestrune/policy.json");
}

TEST(ManagedPolicy, AFileOthersCouldHaveWrittenDoesNotCount) {
  test::TempDir dir;
  auto file = dir.path() / "kestrune" / "policy.json";
  auto absent = readManagedPolicy(file.string());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->present);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{}";
  auto read = readManagedPolicy(file.string());
  ASSERT_FALSE(read);
  // The temporary folder lies below a directory everyone may write to (and
  // is not root's when the test does not run as root).
  const std::string& why = read.error().message();
  EXPECT_TRUE(why.ends_with(": writable by group or others") || why.ends_with(", not by root"))
      << why;
}

#endif

}  // namespace
}  // namespace kestrune::platform
