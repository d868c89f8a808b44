// The application's owned background work. Every task the App starts (boot,
// timers, one task per page request, the runtime's delivery and watcher
// tasks) runs here instead of on a detached thread, so that shut-down can
// cancel them and wait for them before the App's state goes away.
//
// The tasks run on a bounded set of worker threads that are kept for the
// next task: a burst of page requests reuses a few threads instead of
// creating one each, at most kMaxWorkers run at once (further tasks wait
// their turn in order), and workers beyond kIdleWorkers end after a while
// without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace kestrune::app {

class TaskGroup {
 public:
  static constexpr size_t kMaxWorkers = 48;
  static constexpr size_t kIdleWorkers = 4;
  static constexpr std::chrono::seconds kIdleTime{5};

  TaskGroup();
  // shutdown()
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a worker with the group's context, which ends at shut-down;
  // timers wait on it (ctx.waitFor) instead of sleeping. Returns false,
  // without running fn, once shut-down has begun; a task accepted before
  // always runs (once shut-down has begun, with its context ended).
  bool spawn(std::function<void(const Context&)> fn);

  // Cancels the context and joins every worker once the tasks have run. A
  // task that calls it on its own worker leaves that worker to finish by
  // itself.
  void shutdown();

  const Context& context() const { return state_->ctx; }
  // Tasks waiting or running.
  size_t running();
  // Worker threads there are now (tests, diagnostics).
  size_t workers();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // under State::mu
  };
  // Shared with the workers, so that a worker left to finish by itself (its
  // task shut the group down) never touches a destroyed group.
  struct State {
    Context ctx = Context::background().withCancel();
    std::mutex mu;
    std::condition_variable wake;
    bool closed = false;
    std::deque<std::function<void(const Context&)>> queue;
    size_t busy = 0;  // workers running a task
    size_t idle = 0;  // workers waiting for one
    std::list<std::shared_ptr<Worker>> workers;
  };
  static void work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& self);

  std::shared_ptr<State> state_;
};

}  // namespace kestrune::app
