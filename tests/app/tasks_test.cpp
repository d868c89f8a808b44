#include <gtest/gtest.h>

#include <atomic>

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
        if (ctx.waitFor(std::chrono::hours(1))) cancelled = true;
        ++finished;
      }));
    group.shutdown();
    // Joined: every task has finished when shutdown returns.
    EXPECT_EQ(finished.load(), 4);
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(group.spawn([&](const Context&) { ++finished; }));
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, FinishedTasksAreReaped) {
  TaskGroup group;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) group.spawn([&](const Context&) { ++ran; });
  for (int i = 0; i < 500 && group.running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(ran.load(), 50);
}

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
