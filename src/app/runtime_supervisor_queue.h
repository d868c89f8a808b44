// The bounded hand-over between a runtime process's reader and its delivery
// task. The reader waits while the queue is full (which in turn makes the
// runtime wait on its output pipe), so no event is ever dropped for lack of
// room, and memory stays bounded however fast the runtime writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/message.h"

namespace kestrune::app {

class RuntimeEventQueue {
 public:
  // highWater, when given, learns the most events that ever waited here.
  explicit RuntimeEventQueue(size_t capacity,
                             std::shared_ptr<std::atomic<size_t>> highWater = nullptr)
      : capacity_(capacity), highWaterSink_(std::move(highWater)) {}

  // Waits while the queue is full. Dropped once the queue is closed or its
  // consumer has gone; false then.
  bool push(runtime::Message message) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return queue_.size() < capacity_ || closed_ || abandoned_; });
    if (closed_ || abandoned_) return false;
    queue_.push_back(std::move(message));
    if (queue_.size() > highWater_) {
      highWater_ = queue_.size();
      if (highWaterSink_) {
        size_t seen = highWaterSink_->load();
        while (highWater_ > seen && !highWaterSink_->compare_exchange_weak(seen, highWater_)) {
        }
      }
    }
    notEmpty_.notify_one();
    return true;
  }

  // No more events: the consumer drains what is queued and then ends.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // The consumer is gone: producers stop waiting and drop from now on.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    queue_.clear();
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // The next event; nullopt once the queue is closed and empty, or abandoned.
  std::optional<runtime::Message> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !queue_.empty() || closed_ || abandoned_; });
    if (abandoned_ || queue_.empty()) return std::nullopt;
    runtime::Message m = std::move(queue_.front());
    queue_.pop_front();
    notFull_.notify_one();
    return m;
  }

  // The most events that ever waited at once.
  size_t highWater() const {
    std::lock_guard lock(mu_);
    return highWater_;
  }

 private:
  const size_t capacity_;
  const std::shared_ptr<std::atomic<size_t>> highWaterSink_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<runtime::Message> queue_;
  size_t highWater_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace kestrune::app
