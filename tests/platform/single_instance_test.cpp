// One desktop per data directory, through the lock and the hand-over socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace std::chrono_literals;

TEST(SingleInstance, ASecondClaimHandsOverToTheHolder) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  auto first = platform::claimInstance(data);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->lock) << "the first claim takes the lock";
  struct stat st {};
  ASSERT_EQ(::stat((data / "kestrune.lock").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a data directory made here is private";

  // A request sent before the holder serves waits in the queue.
  auto early = std::async(std::launch::async,
                          [&] { return platform::askRunningInstance(data, "show", 3s); });
  // Guards requests, which the handler fills while this test reads it.
  std::mutex mu;
  std::vector<std::string> requests;
  // Gives the asynchronous request time to be sent before serve() is called, which is the case
  // under test.
  std::this_thread::sleep_for(100ms);
  first->lock->serve([&](std::string_view request) {
    std::lock_guard lock(mu);
    requests.emplace_back(request);
  });
  auto answered = early.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(*answered);

  auto second = platform::claimInstance(data);
  ASSERT_TRUE(second);
  // A lock held elsewhere is not an error: the claim succeeds but carries no lock.
  EXPECT_FALSE(second->lock) << "the lock is held";
  // The added "." spells the same directory differently, and the request must still reach the same
  // holder.
  auto asked = platform::askRunningInstance(data / ".", "show", 2s);
  ASSERT_TRUE(asked) << asked.error().message();
  {
    std::lock_guard lock(mu);
    // One entry comes from the early request and one from the request just made.
    EXPECT_EQ(requests, (std::vector<std::string>{"show", "show"}))
        << "the same directory however it is written";
  }

  // Another data directory is another desktop.
  auto other = platform::claimInstance(dir.path() / "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->lock);

  // The holder gone, the next claim takes the lock, and nobody answers.
  first->lock.reset();
  // The short timeout bounds the wait, as no holder is left to answer.
  auto unanswered = platform::askRunningInstance(data, "show", 200ms);
  EXPECT_FALSE(unanswered);
  auto next = platform::claimInstance(data);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->lock);
}

TEST(SingleInstance, AnExistingDataDirectoryKeepsItsMode) {
  test::TempDir dir;
  // 0750 differs from the 0700 a newly made data directory gets, so a claim that tightened the
  // mode would be noticed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
  auto claim = platform::claimInstance(dir.path());
  ASSERT_TRUE(claim && claim->lock);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}
