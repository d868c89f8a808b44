/*
 * Checks how tray clicks are told apart: a lone click shows the window after 400 ms, and a second
 * click inside that time toggles instead. Most of the tests drive TrayClicks with a hand-moved
 * clock, so the limits are tested to the millisecond without waiting. The last two use the real
 * clock on a TaskGroup, to cover actual firing and cancellation by shutdown.
 */
#include <atomic>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/tasks.h"
#include "app/tray_clicks.h"

using namespace kestrune::app;
using namespace std::chrono_literals;

namespace {

// Manual time: timers fire only when the test advances the clock.
class ManualClock : public ClickClock {
 public:
  // Shared by the clock's list and the Timer handle, so a stop through the handle is seen by
  // advance.
  struct Pending {
    TimePoint at;
    std::function<void()> fn;
    bool stopped = false;
  };
  class Timer : public ClickTimer {
   public:
    explicit Timer(std::shared_ptr<Pending> p) : p_(std::move(p)) {}
    // Just marks the entry; it stays in the list and advance skips it.
    void stop() override { p_->stopped = true; }

   private:
    std::shared_ptr<Pending> p_;
  };

  TimePoint now() override { return t; }
  std::unique_ptr<ClickTimer> after(std::chrono::milliseconds d, std::function<void()> fn) override {
    auto p = std::make_shared<Pending>(Pending{t + d, std::move(fn)});
    pending.push_back(p);
    return std::make_unique<Timer>(p);
  }
  // Runs the function at once on the calling thread, so its effects are visible when the call
  // returns.
  void spawn(std::function<void()> fn) override { fn(); }

  void advance(std::chrono::milliseconds d) {
    t += d;
    // Works on a copy, because a callback may add a timer and so change the list during the loop.
    auto due = pending;
    for (auto& p : due)
      if (!p->stopped && p->at <= t) {
        // Marked before the call, so a timer fires at most once even if its callback advances the
        // clock again.
        p->stopped = true;
        p->fn();
      }
  }

  TimePoint t = TimePoint{} + 1h;
  std::vector<std::shared_ptr<Pending>> pending;
};

// The clock is declared before clicks because members are built in that order. The callbacks hold
// this, so a Harness must stay where it was created.
struct Harness {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int shows = 0, toggles = 0;
  TrayClicks clicks{clock, [this] { ++shows; }, [this] { ++toggles; }};
};

}  // namespace

TEST(TrayClicks, SingleClickShowsAfter400ms) {
  Harness h;
  h.clicks.onLeftClick();
  h.clock->advance(399ms);
  EXPECT_EQ(h.shows, 0);
  h.clock->advance(1ms);
  EXPECT_EQ(h.shows, 1);
  EXPECT_EQ(h.toggles, 0);
}

TEST(TrayClicks, DoubleClickTogglesAtOnceWithoutTheSingleAction) {
  Harness h;
  h.clicks.onLeftClick();
  h.clock->advance(200ms);
  h.clicks.onLeftClick();
  EXPECT_EQ(h.toggles, 1);
  h.clock->advance(1000ms);
  EXPECT_EQ(h.shows, 0);
}

// Clicks come at 0, 100 and 200 ms. The first two form the double, so the third waits alone and
// shows at 600. The click at 700 is past its limit and shows at 1100.
TEST(TrayClicks, ThirdClickStartsANewPair) {
  Harness h;
  h.clicks.onLeftClick();
  h.clock->advance(100ms);
  h.clicks.onLeftClick();  // double
  h.clock->advance(100ms);
  h.clicks.onLeftClick();  // a new first click
  EXPECT_EQ(h.toggles, 1);
  h.clock->advance(400ms);
  EXPECT_EQ(h.shows, 1);
  h.clock->advance(100ms);
  h.clicks.onLeftClick();  // 500 ms after the third: a new single
  h.clock->advance(400ms);
  EXPECT_EQ(h.shows, 2);
  EXPECT_EQ(h.toggles, 1);
}

TEST(TrayClicks, SlowPairIsTwoSingles) {
  Harness h;
  h.clicks.onLeftClick();
  h.clock->advance(500ms);
  EXPECT_EQ(h.shows, 1);
  h.clicks.onLeftClick();
  h.clock->advance(400ms);
  EXPECT_EQ(h.shows, 2);
  EXPECT_EQ(h.toggles, 0);
}

TEST(TrayClicks, ExactlyFourHundredMillisecondsIsNotADoubleClick) {
  Harness h;
  h.clicks.onLeftClick();
  // Moves the time without running due timers, as when a click is handled before a timer that is
  // already due.
  h.clock->t += 400ms;  // the timer has not been run yet, the second click comes first
  h.clicks.onLeftClick();
  EXPECT_EQ(h.toggles, 0);
  h.clock->advance(400ms);
  EXPECT_EQ(h.shows, 1);  // the first timer was stopped by the second click
}

TEST(TrayClicks, RealClockFiresTheSingleClick) {
  std::mutex mu;
  std::condition_variable cv;
  int shows = 0;
  TaskGroup tasks;
  TrayClicks clicks(taskClickClock(tasks), [&] {
    std::lock_guard l(mu);
    ++shows;
    cv.notify_all();
  }, [] {});
  clicks.onLeftClick();
  // The callback takes the same mutex, and the predicate covers a click action that ran before
  // this wait began.
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return shows == 1; }));
}

TEST(TrayClicks, ShutDownCancelsAPendingSingleClick) {
  std::atomic<int> shows = 0;
  TaskGroup tasks;
  TrayClicks clicks(taskClickClock(tasks), [&] { ++shows; }, [] {});
  clicks.onLeftClick();
  tasks.shutdown();  // returns at once: the timer wakes for the cancellation
  // Longer than the 400 ms delay, so a timer that survived shutdown would have fired by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(shows.load(), 0);
}
