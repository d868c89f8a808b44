// The door every page call and every framework event goes through on its way
// into the App. Shut-down closes it and waits until what came in has left,
// so that nothing still runs in a unit, the session or the settings store
// when they are destroyed; what arrives later is turned away at the door.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrune::app {

class OperationGate {
 public:
  // Held while an operation runs; false when the gate was closed.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(OperationGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    OperationGate* gate_ = nullptr;
  };

  Pass enter() {
    std::lock_guard lock(mu_);
    if (closed_) return Pass();
    ++inside_;
    return Pass(this);
  }

  // A pass even through a closed gate: for shut-down itself, which the
  // App's destruction must wait for like any operation.
  Pass enterAlways() {
    std::lock_guard lock(mu_);
    ++inside_;
    return Pass(this);
  }

  // Turns away whatever arrives from now on.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // Waits until nothing is inside but the caller's own passes (own of
  // them), at most limit; true when it came to that.
  bool waitEmpty(std::chrono::milliseconds limit, size_t own = 0) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return inside_ <= own; });
  }
  void waitEmpty() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inside_ == 0; });
  }

  size_t inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  void leave() {
    std::lock_guard lock(mu_);
    --inside_;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  size_t inside_ = 0;
};

}  // namespace kestrune::app
