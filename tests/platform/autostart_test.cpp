// Start at login through XDG autostart entries, read back by the desktop's
// own launchers: desktop-file-validate checks the entry, GLib's launcher
// (gio launch) starts it as a session would at login.
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "autostart_contract.h"
#include "base/file_io.h"
#include "run_program.h"
#include "test_support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A configuration directory of its own for each test.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  fs::path entryFile(const std::string& name) const {
    return dir_.path() / "config/autostart" / (name + ".desktop");
  }

  // A program at `path` that writes the path it was started as into a marker.
  fs::path makeProgram(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker().string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path marker() const { return dir_.path() / "started"; }

  // Waits (bounded) for the program to have written the marker.
  std::string awaitMarker() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (auto text = readFile(marker()); text && !text->empty()) return *text;
    }
    return {};
  }

  test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(AutostartTest, EntryStartsTheExecutableWhateverItsPathHolds) {
  const char* names[] = {
      "kestrune",
      "with space",
      "quote\" and 'single'",
      "dollar $HOME and `tick`",
      "back\\slash",
      "tab\tand;semicolon&amp",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::remove(marker());
    fs::path program = makeProgram(dir_.path() / "bin" / name / "kestrune");
    AutostartEntry entry{"kestrune", program};

    ASSERT_TRUE(enableAutostart(entry));
    auto enabled = autostartEnabled(entry);
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(*enabled);

    auto valid = test::runProgram("/usr/bin/desktop-file-validate", {entryFile("kestrune")});
    EXPECT_EQ(valid.status, 0) << valid.output << *readFile(entryFile("kestrune"));
    auto launched = test::runProgram("/usr/bin/gio", {"launch", entryFile("kestrune")});
    EXPECT_EQ(launched.status, 0) << launched.output << *readFile(entryFile("kestrune"));
    EXPECT_EQ(awaitMarker(), program.string());

    ASSERT_TRUE(disableAutostart(entry));
    EXPECT_FALSE(fs::exists(entryFile("kestrune")));
    EXPECT_FALSE(*autostartEnabled(entry));
  }
}

// A removed program (an uninstalled package) leaves an entry that sessions
// skip rather than one that fails at every login.
TEST_F(AutostartTest, AnEntryOfARemovedProgramIsSkipped) {
  fs::path program = makeProgram(dir_.path() / "bin" / "with space" / "kestrune");
  ASSERT_TRUE(enableAutostart({"kestrune", program}));
  auto text = readFile(entryFile("kestrune"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nTryExec=" + program.string() + "\n"), std::string::npos) << *text;
  fs::remove(marker());
  fs::remove(program);
  auto launched = test::runProgram("/usr/bin/gio", {"launch", entryFile("kestrune")});
  EXPECT_NE(launched.status, 0) << launched.output;
  EXPECT_FALSE(fs::exists(marker()));
}

// GLib refuses to launch an Exec line holding %% (it looks for the program
// before expanding field codes), so the entry is checked against the format
// alone here.
TEST_F(AutostartTest, PercentSignsAreDoubled) {
  fs::path program = makeProgram(dir_.path() / "bin/100% sure/kestrune");
  ASSERT_TRUE(enableAutostart({"kestrune", program}));
  auto text = readFile(entryFile("kestrune"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"" + (dir_.path() / "bin/100%% sure/kestrune").string() + "\"\n"),
            std::string::npos)
      << *text;
  auto valid = test::runProgram("/usr/bin/desktop-file-validate", {entryFile("kestrune")});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_TRUE(*autostartEnabled({"kestrune", program}));
}

TEST_F(AutostartTest, EnablingTakesOverEntriesOfThisProgramUnderOtherNames) {
  fs::path program = makeProgram(dir_.path() / "bin/kestrune");
  ASSERT_TRUE(enableAutostart({"kestrune-old", program}));
  fs::path other = makeProgram(dir_.path() / "bin/other");
  ASSERT_TRUE(enableAutostart({"other", other}));

  ASSERT_TRUE(enableAutostart({"kestrune", program}));
  EXPECT_TRUE(fs::exists(entryFile("kestrune")));
  EXPECT_FALSE(fs::exists(entryFile("kestrune-old")));
  EXPECT_TRUE(fs::exists(entryFile("other")));
}

TEST_F(AutostartTest, DisablingLeavesAnEntryOfThatNameForAnotherProgram) {
  fs::path installed = makeProgram(dir_.path() / "usr/lib/kestrune/kestrune");
  fs::path build = makeProgram(dir_.path() / "build/kestrune");
  ASSERT_NO_FATAL_FAILURE(test::expectDisablingIsPerProgram(installed, build));
}

}  // namespace
}  // namespace kestrune::platform
