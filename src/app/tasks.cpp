#include "app/tasks.h"

#include <vector>

namespace kestrune::app {

TaskGroup::TaskGroup() : ctx_(Context::background().withCancel()) {}

TaskGroup::~TaskGroup() { shutdown(); }

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  auto task = std::make_shared<Task>();
  Context ctx = ctx_;
  task->thread = std::thread([task, ctx, fn = std::move(fn)] {
    fn(ctx);
    task->done.store(true);
  });
  tasks_.push_back(std::move(task));
  return true;
}

void TaskGroup::shutdown() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  ctx_.cancel();
  for (auto& t : tasks) {
    if (!t->thread.joinable()) continue;
    if (t->thread.get_id() == std::this_thread::get_id()) {
      t->thread.detach();
    } else {
      t->thread.join();
    }
  }
}

size_t TaskGroup::running() {
  std::lock_guard lock(mu_);
  reapLocked();
  return tasks_.size();
}

}  // namespace kestrune::app
