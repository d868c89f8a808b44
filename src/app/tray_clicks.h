// The tray icon's left-click rules: a single click shows the main window
// after 400 ms; two clicks less than 400 ms apart toggle it at once, without
// the single-click action. The clock and timer are injectable so the rules
// can be exercised without real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrune::app {

class ClickTimer {
 public:
  virtual ~ClickTimer() = default;
  virtual void stop() = 0;
};

class ClickClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ClickClock() = default;
  virtual TimePoint now() = 0;
  // Runs fn once after the delay on a thread of its own, unless stopped first.
  virtual std::unique_ptr<ClickTimer> after(std::chrono::milliseconds delay,
                                            std::function<void()> fn) = 0;
  // Starts fn as a background task.
  virtual void spawn(std::function<void()> fn) = 0;
};

class TaskGroup;

// Real time; timers and actions run as tasks of the group.
std::shared_ptr<ClickClock> taskClickClock(TaskGroup& tasks);

class TrayClicks {
 public:
  static constexpr std::chrono::milliseconds kDoubleClick{400};

  TrayClicks(std::shared_ptr<ClickClock> clock, std::function<void()> showWindow,
             std::function<void()> toggleMainWindow)
      : clock_(std::move(clock)), show_(std::move(showWindow)), toggle_(std::move(toggleMainWindow)) {}
  ~TrayClicks();

  void onLeftClick();

 private:
  std::shared_ptr<ClickClock> clock_;
  std::function<void()> show_;
  std::function<void()> toggle_;
  std::mutex mu_;  // trayClickMu: guards lastClick_ and timer_
  ClickClock::TimePoint lastClick_{};
  std::unique_ptr<ClickTimer> timer_;
  std::uint64_t timerGeneration_ = 0;
};

}  // namespace kestrune::app
