/*
 * Turns the tray icon's left clicks into either a delayed show or an immediate toggle, and
 * supplies the real-time clock behind them. Each click cancels the pending timer; a close second
 * click spawns the toggle, otherwise a new timer is started. Each timer is a task that sleeps on a
 * condition variable until its delay ends, stop() is called or the task group is cancelled.
 */
#include "app/tray_clicks.h"
#include "app/tasks.h"

#include <condition_variable>
#include <thread>

namespace kestrune::app {

namespace {

class TaskTimer : public ClickTimer {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };

  TaskTimer(TaskGroup& tasks, std::chrono::milliseconds delay, std::function<void()> fn)
      : state_(std::make_shared<State>()) {
    tasks.spawn([state = state_, delay, fn = std::move(fn)](const Context& ctx) {
      // Cancelling the context counts as a stop, so shut-down wakes the wait early and fn does not
      // run.
      auto token = ctx.onDone([state] {
        std::lock_guard lock(state->mu);
        state->stopped = true;
        state->cv.notify_all();
      });
      std::unique_lock lock(state->mu);
      bool stopped = state->cv.wait_for(lock, delay, [&] { return state->stopped; });
      state->stopped = true;
      // fn must run without this mutex: onLeftClick() holds mu_ while stop() takes it, and fn
      // takes mu_, so the two could deadlock.
      lock.unlock();
      ctx.removeOnDone(token);
      if (!stopped) fn();
    });
  }

  void stop() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
    }
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

// Real time; timers and actions run on the App's task group, which shut-down
// cancels and joins.
class TaskClickClock : public ClickClock {
 public:
  explicit TaskClickClock(TaskGroup& tasks) : tasks_(tasks) {}
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<ClickTimer> after(std::chrono::milliseconds delay,
                                    std::function<void()> fn) override {
    return std::make_unique<TaskTimer>(tasks_, delay, std::move(fn));
  }
  void spawn(std::function<void()> fn) override {
    tasks_.spawn([fn = std::move(fn)](const Context&) { fn(); });
  }

 private:
  TaskGroup& tasks_;
};

}  // namespace

std::shared_ptr<ClickClock> taskClickClock(TaskGroup& tasks) {
  return std::make_shared<TaskClickClock>(tasks);
}

TrayClicks::~TrayClicks() {
  std::lock_guard lock(mu_);
  if (timer_) timer_->stop();
}

void TrayClicks::onLeftClick() {
  std::lock_guard lock(mu_);
  if (timer_) {
    timer_->stop();
    timer_.reset();
    ++timerGeneration_;
  }
  auto now = clock_->now();
  // Clicks at 0 and 300 ms toggle; at 0 and exactly 400 ms they don't. Clearing lastClick_ makes a
  // third click at 500 ms start afresh instead of toggling again.
  if (lastClick_ != ClickClock::TimePoint{} && now - lastClick_ < kDoubleClick) {
    lastClick_ = {};
    clock_->spawn(toggle_);
    return;
  }
  lastClick_ = now;
  // A timer that fired just as a newer click replaced it must not clear the
  // newer one, so each timer knows which generation it belongs to.
  std::uint64_t generation = ++timerGeneration_;
  timer_ = clock_->after(kDoubleClick, [this, generation] {
    {
      std::lock_guard inner(mu_);
      if (generation != timerGeneration_ || !timer_) return;
      timer_.reset();
    }
    show_();
  });
}

}  // namespace kestrune::app
