// While a path component flips between a directory and a link to outside,
// no call may read, list or write anything outside the grant.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace kestrune::files::test {
namespace {

class Race : public FilesFixture {};

// Calls may fail while the component is a link, so single refusals are no error. What counts is
// that a completed call never shows or changes anything outside.
TEST_F(Race, SwappedComponentNeverLeadsOutside) {
  fs::create_directories(granted() / "a");
  writeBytes(granted() / "a/file.txt", "inside");
  writeBytes(outside() / "file.txt", "canary");
  writeBytes(outside() / "canary-only.txt", "canary");
  fs::create_directory_symlink(outside(), granted() / "swap");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    std::string a = (granted() / "a").string(), b = (granted() / "swap").string();
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one atomic step, so "a" exists at every moment, as
      // the directory or as the link. Two plain renames would leave a gap in which calls fail for
      // want of a path.
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  int reads = 0, lists = 0, writes = 0, completed = 0;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 3) {
      case 0: {
        auto r = readFile("a/file.txt");
        ++reads;
        if (r.Status == "completed") {
          ++completed;
          ASSERT_EQ(r.Text, "inside");
        }
        break;
      }
      case 1: {
        auto r = listDir("a");
        ++lists;
        // Looks for the name that exists only outside; file.txt is on both sides and would tell
        // nothing.
        for (const auto& e : r.Entries) ASSERT_NE(e.Name, "canary-only.txt");
        if (r.Status == "completed") ++completed;
        break;
      }
      default: {
        // The index makes the name new in every round, so an earlier write is never in the way.
        auto r = writeFile("a/w" + std::to_string(i) + ".txt", "w");
        ++writes;
        if (r.Status == "completed") ++completed;
        break;
      }
    }
  }
  stop = true;
  swapper.join();

  // Proves that the exchange worked and there was a race at all; the last check likewise rules out
  // a run in which everything was refused.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(reads + lists + writes, 3000);
  // Nothing outside changed and nothing new appeared there.
  EXPECT_EQ(readBytes(outside() / "file.txt"), "canary");
  EXPECT_EQ(readBytes(outside() / "canary-only.txt"), "canary");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 2);
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace kestrune::files::test
