// Where the desktop keeps its files, on either system.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The variables that the two systems use for the same purpose. The sample values contain a space,
// so a path cut at blanks would fail the tests.
const char* const kHome = "USERPROFILE";
const char* const kConfig = "APPDATA";
const char* const kSomeHome = "C:\\Users\\ana lee";
const char* const kSomeConfig = "C:\\Users\\ana lee\\AppData\\Roaming";
#else
const char* const kHome = "HOME";
const char* const kConfig = "XDG_CONFIG_HOME";
const char* const kSomeHome = "/home/ana lee";
const char* const kSomeConfig = "/home/ana lee/.cfg";
#endif

TEST(Paths, DataDirectoryComesFromTheVariableElseTheHome) {
  // Set for the whole test, so the fallback below has a known result whoever runs it.
  test::ScopedEnv home(kHome, kSomeHome);
  {
    test::ScopedEnv data("KESTRUNE_HOME", "D:/data/kestrune 数据");
    // The u8 literal makes the expected path from UTF-8; a plain literal would be read in the
    // active code page on Windows.
    EXPECT_EQ(kestruneHome(), fs::path(u8"D:/data/kestrune 数据"));
  }
  {
    test::ScopedEnv empty("KESTRUNE_HOME", "");
    EXPECT_EQ(kestruneHome(), fs::path(kSomeHome) / ".kestrune");
  }
  test::ScopedEnv unset("KESTRUNE_HOME", std::nullopt);
  // With the variable unset the directory lies below the home, for example /home/ana
  // lee/.kestrune.
  EXPECT_EQ(kestruneHome(), fs::path(kSomeHome) / ".kestrune");
  auto dir = homeDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path(kSomeHome));
}

TEST(Paths, ConfigurationDirectoryIsTheSystemsOwn) {
  test::ScopedEnv home(kHome, kSomeHome);
  {
    test::ScopedEnv config(kConfig, kSomeConfig);
    auto dir = userConfigDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, fs::path(kSomeConfig));
  }
  test::ScopedEnv config(kConfig, std::nullopt);
  auto dir = userConfigDir();
#ifdef _WIN32
  // No fallback: without %APPDATA% there is no per-user configuration.
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "%AppData% is not defined");
#else
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path(kSomeHome) / ".config");
  // A relative value is an error; it does not fall back to .config below the home.
  test::ScopedEnv relative(kConfig, "relative/dir");
  EXPECT_FALSE(userConfigDir());
#endif
}

TEST(Paths, ExecutableIsThisTestProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  // stem() drops the .exe of Windows, so one check serves both systems. The name must match the
  // test program's file name.
  EXPECT_EQ(exe->stem(), "platform_test");
  EXPECT_TRUE(fs::exists(*exe));
  auto dir = executableDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe->parent_path());
}

TEST(Paths, HostNameAndVariables) {
  auto host = hostName();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
  // The value has a letter outside ASCII as well as spaces, so getEnv() must return the same UTF-8
  // bytes that were set.
  test::ScopedEnv var("KESTRUNE_TEST_VARIABLE", "värde med mellanslag");
  EXPECT_EQ(getEnv("KESTRUNE_TEST_VARIABLE"), "värde med mellanslag");
  test::ScopedEnv unset("KESTRUNE_TEST_VARIABLE_UNSET", std::nullopt);
  EXPECT_EQ(getEnv("KESTRUNE_TEST_VARIABLE_UNSET"), "");
}

}  // namespace
}  // namespace kestrune::platform
