/*
 * Runs closures on the thread that built the dispatcher, whichever thread posts them. Work from
 * other threads waits in tasks_, guarded by mu_, until either drain(), reached through Qt's event
 * loop, or a UI thread waiting in serviceUntil() pops it. No task runs with mu_ held, so a task
 * may post again.
 */
#include "shell_qt/ui_dispatcher.h"

#include <QMetaObject>
#include <QObject>

namespace kestrune::shell_qt {

UiDispatcher::UiDispatcher(QObject* receiver)
    : receiver_(receiver), uiThread_(std::this_thread::get_id()) {}

bool UiDispatcher::post(std::function<void()> fn) {
  if (onUiThread()) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
    }
    fn();
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
  QMetaObject::invokeMethod(receiver_, [this] { drain(); }, Qt::QueuedConnection);
  return true;
}

bool UiDispatcher::invokeVoid(std::function<void()> fn) {
  return invoke<bool>(
      [fn = std::move(fn)] {
        fn();
        return true;
      },
      false);
}

void UiDispatcher::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool UiDispatcher::serviceUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    // done() runs with mu_ held, so it must not call post(), wake() or stop() itself.
    if (done()) return true;
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return done();
  }
}

// Passing through mu_ closes a gap: a waiter that has just seen done() fail is asleep before the
// notification is sent.
void UiDispatcher::wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void UiDispatcher::stop() {
  drain();
  std::deque<std::function<void()>> late;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    late.swap(tasks_);
  }
  // Work queued between the drain and now still runs, so nobody waits forever.
  for (auto& task : late) task();
}

}  // namespace kestrune::shell_qt
