/*
 * Runs queued functions on worker threads that are started on demand. spawn() queues a task, then
 * wakes an idle worker or starts one; work() takes tasks from the front until it is told to end.
 * The shared state's mutex covers the queue, the counters and the worker list, and is released
 * while a task runs.
 */
#include "app/tasks.h"

namespace kestrune::app {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { shutdown(); }

bool TaskGroup::spawn(std::function<void(const Context&)> fn) {
  State& s = *state_;
  std::list<std::shared_ptr<Worker>> finished;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return false;
    for (auto it = s.workers.begin(); it != s.workers.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = s.workers.erase(it);
      } else {
        ++it;
      }
    }
    s.queue.push_back(std::move(fn));
    // The queue already holds the new task. With one idle worker and one task still queued, the
    // size is 2, so another worker starts instead of both tasks waiting for the same thread.
    if (s.idle >= s.queue.size()) {
      s.wake.notify_one();
    } else if (s.workers.size() < kMaxWorkers) {
      auto worker = std::make_shared<Worker>();
      s.workers.push_back(worker);
      worker->thread = std::thread([state = state_, worker] { work(state, worker); });
    }
    // Else it waits for the next worker that comes free.
  }
  // Workers that ended are joined outside the lock; they have left work().
  for (auto& w : finished)
    if (w->thread.joinable()) w->thread.join();
  return true;
}

void TaskGroup::work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& self) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty()) {
      // Checked only when the queue is empty, so tasks accepted before shutdown still run.
      if (s.closed) break;
      auto ready = [&] { return !s.queue.empty() || s.closed; };
      ++s.idle;
      bool woken = true;
      if (s.workers.size() > kIdleWorkers)
        woken = s.wake.wait_for(lock, kIdleTime, ready);
      else
        s.wake.wait(lock, ready);
      --s.idle;
      if (!woken) break;  // a spare worker with nothing to do
      continue;
    }
    auto fn = std::move(s.queue.front());
    s.queue.pop_front();
    ++s.busy;
    lock.unlock();
    fn(s.ctx);
    fn = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
    --s.busy;
  }
  self->done = true;
}

void TaskGroup::shutdown() {
  State& s = *state_;
  std::list<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    workers.swap(s.workers);
    s.wake.notify_all();
  }
  s.ctx.cancel();
  for (auto& w : workers) {
    if (!w->thread.joinable()) continue;
    // A thread cannot join itself; the detached worker keeps the state alive through its own
    // shared pointer.
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
    } else {
      w->thread.join();
    }
  }
}

size_t TaskGroup::running() {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->busy;
}

size_t TaskGroup::workers() {
  std::lock_guard lock(state_->mu);
  return state_->workers.size();
}

}  // namespace kestrune::app
