/*
 * Runs queued work one item at a time: push starts a drain loop only when draining_ was false, and
 * drain clears that flag under the same lock that found items_ empty, so an item pushed at that
 * moment still gets a worker.
 */
#include "shell_qt/message_queue.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace kestrune::shell_qt {

bool MessageQueue::push(std::size_t bytes, std::function<void()> work) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Subtracting from budget_ keeps pending_ + bytes from overflowing; with a budget of 100 and
    // 60 pending, 40 fits and 41 is refused.
    if (bytes > budget_ || pending_ > budget_ - bytes) return false;
    pending_ += bytes;
    items_.push_back(Item{bytes, std::move(work)});
    start = !std::exchange(draining_, true);
  }
  if (start) runWorker_([this] { drain(); });
  return true;
}

std::size_t MessageQueue::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

void MessageQueue::drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    // One failing message must not stop the ones behind it.
    try {
      item.work();
    } catch (const std::exception& e) {
      logLine(std::string("page message: ") + e.what());
    } catch (...) {
      logLine("page message: failed");
    }
    std::lock_guard lock(mu_);
    pending_ -= item.bytes;
  }
}

}  // namespace kestrune::shell_qt
