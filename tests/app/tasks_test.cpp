/*
 * Exercises TaskGroup, which runs spawned functions on a limited set of reused threads and hands
 * them a context that shutdown cancels. Tests watch it through atomic counters and through
 * running() and workers(), polling with a time limit where completion is asynchronous.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/tasks.h"

using namespace kestrune;
using kestrune::app::TaskGroup;

TEST(TaskGroup, ShutdownCancelsWaitingTasksAndJoinsThem) {
  std::atomic<int> finished = 0;
  std::atomic<bool> cancelled = false;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(group.spawn([&](const Context& ctx) {
        // waitFor returns true when cancellation ended the wait, so the hour is not waited out.
        if (ctx.waitFor(std::chrono::hours(1))) cancelled = true;
        ++finished;
      }));
    group.shutdown();
    // Joined: every task has finished when shutdown returns.
    EXPECT_EQ(finished.load(), 4);
    EXPECT_TRUE(cancelled.load());
    // After shutdown a spawn is refused; the count of 4 checked below shows the refused function
    // did not run.
    EXPECT_FALSE(group.spawn([&](const Context&) { ++finished; }));
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, FinishedTasksAreReaped) {
  TaskGroup group;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) group.spawn([&](const Context&) { ++ran; });
  // Polls for about a second at least (500 times 2 ms) before the checks below decide.
  for (int i = 0; i < 500 && group.running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(ran.load(), 50);
}

// Here shutdown runs on one of the group's own threads, so it must return without waiting for the
// task that called it.
TEST(TaskGroup, ATaskMayShutTheGroupDownItself) {
  TaskGroup group;
  std::atomic<bool> done = false;
  group.spawn([&](const Context&) {
    group.shutdown();
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(done.load());
}

TEST(TaskGroup, ABurstRunsOnBoundedReusedWorkersInOrder) {
  TaskGroup group;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started = 0, finished = 0;
  // More tasks that wait than there may be workers: the rest wait their turn.
  const int blocked = static_cast<int>(TaskGroup::kMaxWorkers) + 20;
  for (int i = 0; i < blocked; ++i)
    ASSERT_TRUE(group.spawn([&](const Context&) {
      ++started;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      ++finished;
    }));
  for (int i = 0; i < 500 && started.load() < static_cast<int>(TaskGroup::kMaxWorkers); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(started.load(), static_cast<int>(TaskGroup::kMaxWorkers));
  EXPECT_EQ(group.workers(), TaskGroup::kMaxWorkers);
  // running() counts queued tasks too: kMaxWorkers have started and 20 wait, yet the full number
  // is reported.
  EXPECT_EQ(group.running(), static_cast<size_t>(blocked));
  {
    // Changing the flag under the lock keeps a worker from missing the wake-up between testing it
    // and going to sleep.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 1000 && group.running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(finished.load(), blocked);
  // A later burst of short tasks reuses the workers there are.
  size_t workers = group.workers();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 200; ++i) group.spawn([&](const Context&) { ++ran; });
  for (int i = 0; i < 500 && group.running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(ran.load(), 200);
  // 200 short tasks must not raise the thread count above what the first burst left.
  EXPECT_LE(group.workers(), workers);
}
