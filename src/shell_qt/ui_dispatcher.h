// Carries work onto the UI thread. Qt's own queued calls would do, except in
// one place: while the UI thread waits for a window hook that runs on a
// worker, that hook may itself ask for window operations. Our own queue lets
// the waiting UI thread run exactly those, without a nested event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace kestrune::shell_qt {

class UiDispatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Created on the UI thread; receiver lives there and outlives every post.
  explicit UiDispatcher(QObject* receiver);

  bool onUiThread() const { return std::this_thread::get_id() == uiThread_; }

  // Runs fn on the UI thread: at once when already there, else queued in
  // order. Returns false (and drops fn) once stopped.
  bool post(std::function<void()> fn);

  // Runs fn on the UI thread and waits for its value; fallback once stopped.
  template <class T>
  T invoke(std::function<T()> fn, T fallback) {
    if (onUiThread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return fallback;
    return future.get();
  }
  bool invokeVoid(std::function<void()> fn);

  // On the UI thread: waits until done() holds or the deadline passes,
  // running queued work meanwhile. True when done() held.
  bool serviceUntil(const std::function<bool()>& done, Clock::time_point deadline);
  // Wakes serviceUntil so that it re-checks done().
  void wake();

  // Runs what is queued, then refuses further work. UI thread only.
  void stop();

 private:
  void drain();

  QObject* receiver_;
  std::thread::id uiThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

}  // namespace kestrune::shell_qt
