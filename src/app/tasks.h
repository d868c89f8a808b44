// The application's owned background work. Every task the App starts (boot,
// timers, one task per page request, the runtime's delivery and watcher
// tasks) runs here instead of on a detached thread, so that shut-down can
// cancel them and wait for them before the App's state goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace kestrune::app {

class TaskGroup {
 public:
  TaskGroup();
  // shutdown()
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own with the group's context, which ends at
  // shut-down; timers wait on it (ctx.waitFor) instead of sleeping. Returns
  // false, without running fn, once shut-down has begun.
  bool spawn(std::function<void(const Context&)> fn);

  // Cancels the context and joins every task. A task that calls it on its
  // own thread is left to finish by itself.
  void shutdown();

  const Context& context() const { return ctx_; }
  // Tasks still running (finished ones are reaped on the next spawn).
  size_t running();

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked();

  Context ctx_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace kestrune::app
