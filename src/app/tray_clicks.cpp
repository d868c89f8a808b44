#include "app/tray_clicks.h"

#include <condition_variable>
#include <thread>

namespace kestrune::app {

namespace {

class ThreadTimer : public ClickTimer {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };

  ThreadTimer(std::chrono::milliseconds delay, std::function<void()> fn)
      : state_(std::make_shared<State>()) {
    std::thread([state = state_, delay, fn = std::move(fn)] {
      std::unique_lock lock(state->mu);
      if (state->cv.wait_for(lock, delay, [&] { return state->stopped; })) return;
      state->stopped = true;
      lock.unlock();
      fn();
    }).detach();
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

class SystemClickClock : public ClickClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<ClickTimer> after(std::chrono::milliseconds delay,
                                    std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>(delay, std::move(fn));
  }
  void spawn(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
};

}  // namespace

std::shared_ptr<ClickClock> systemClickClock() { return std::make_shared<SystemClickClock>(); }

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
