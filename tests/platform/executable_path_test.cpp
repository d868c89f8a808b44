// What the running program is told about its own file: through links, and
// after the file has been replaced or removed while it runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_program.h"
#include "test_support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = KESTRUNE_PLATFORM_PROBE;

TEST(ExecutablePath, ThroughALinkNamesTheFileTheLinkLeadsTo) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "lib/kestrune");
  fs::create_directories(dir.path() / "bin");
  fs::copy_file(kProbe, dir.path() / "lib/kestrune/kestrune");
  // As the package installs it: a relative link from bin/ into lib/.
  fs::create_symlink("../lib/kestrune/kestrune", dir.path() / "bin/kestrune");

  auto run = test::runProgram(dir.path() / "bin/kestrune", {});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(fs::path(run.output), fs::canonical(dir.path() / "lib/kestrune/kestrune"));
}

// While the program waits, the file it was started from changes as the table
// says; the path it reports must still be the one it was started from.
TEST(ExecutablePath, SurvivesTheFileChangingUnderTheRunningProgram) {
  struct Case {
    const char* name;
    const char* fileName;
    void (*change)(const fs::path& file);
  };
  const Case cases[] = {
      {"replaced by rename, as a package upgrade does", "kestrune",
       [](const fs::path& file) {
         fs::copy_file(kProbe, file.string() + ".new");
         fs::rename(file.string() + ".new", file);
       }},
      {"removed", "kestrune", [](const fs::path& file) { fs::remove(file); }},
      {"left alone under a name that ends like the kernel's mark", "kestrune (deleted)",
       [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path file = fs::canonical(dir.path()) / c.fileName;
    fs::copy_file(kProbe, file);
    auto run = test::runProgram(file, {"wait"}, "go\n", [&] { c.change(file); });
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, file.string());
  }
}

}  // namespace
}  // namespace kestrune::platform
