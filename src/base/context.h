// Cancellation plus an optional deadline, passed to every operation that can
// wait. A child context ends when its parent ends, when it is cancelled, or
// when its own deadline passes, whichever comes first.
//
// Deadlines are not enforced by a background timer: waiting operations read
// deadline() and arm their own timer (an Asio timer, a condition variable),
// and register onDone() to be woken by an explicit cancel. done() and err()
// take the deadline into account whenever they are asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kestrune {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Ends this context and every context derived from it. Idempotent.
  void cancel() const;

  bool done() const;
  // "context canceled" or "context deadline exceeded"; an empty message while not done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context is cancelled (at once when it already is).
  // Deadlines do not run it; see the note above. Returns a token for removeOnDone.
  std::uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(std::uint64_t token) const;

  // Blocks until the context ends or the duration passes; true when it ended.
  bool waitFor(Clock::duration duration) const;
  // Blocks until the context ends (cancel or deadline).
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace kestrune
