// Hands page messages from the UI thread to a worker. Messages of one window
// are handled one after another, in the order they arrived, on whatever
// worker is free; the UI thread only queues them, so no page can hold it up
// by what it sends. The bytes waiting are bounded: a page that sends faster
// than its messages can be handled loses the excess instead of filling memory.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrune::shell_qt {

class MessageQueue {
 public:
  using Runner = std::function<void(std::function<void()>)>;

  // runWorker starts a function on a worker thread; budget is the most
  // bytes that may wait (and be handled) at once.
  MessageQueue(Runner runWorker, std::size_t budget)
      : runWorker_(std::move(runWorker)), budget_(budget) {}

  // Queues work for a message of the given size; false (and the work
  // dropped) when it would exceed the budget.
  bool push(std::size_t bytes, std::function<void()> work);

  // Bytes queued or being handled.
  std::size_t pending();

 private:
  struct Item {
    std::size_t bytes;
    std::function<void()> work;
  };
  void drain();

  Runner runWorker_;
  const std::size_t budget_;
  std::mutex mu_;  // guards the fields below
  std::deque<Item> items_;
  std::size_t pending_ = 0;
  bool draining_ = false;
};

}  // namespace kestrune::shell_qt
