// Network threads and the bridge from blocking callers to Asio operations.
// Internal to src/net: nothing outside includes Asio through it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::net::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// The one io_context of the process, run by a small pool of threads that
// never block on anything but I/O.
asio::io_context& ioContext();
// The threads the pool has now: its base size, plus one for each blocking
// job that would otherwise leave none serving (tests, diagnostics).
int poolThreads();
Strand makeStrand();

// A timer in `timer` that runs doAbort on the strand at the deadline (unless
// cancelled first).
template <class Abort>
void armAbortTimer(std::optional<asio::steady_timer>& timer, const Strand& strand,
                   Context::Clock::time_point deadline, Abort doAbort) {
  timer.emplace(strand, deadline);
  timer->async_wait([doAbort](boost::system::error_code ec) {
    if (!ec) doAbort();
  });
}

// Runs the coroutine made by make() on the strand and blocks until it ends.
// When ctx is cancelled or its deadline passes first, abort() runs on the
// strand (it must make the coroutine's pending operations fail, typically by
// closing a socket) and the result is the context's error. abort() is never
// run after the coroutine has finished.
template <class T>
Result<T> blockOn(const Strand& strand, const Context& ctx,
                  std::function<asio::awaitable<Result<T>>()> make, std::function<void()> abort) {
  if (ctx.done()) return fail(ctx.err());
  struct Shared {
    bool finished = false;  // strand only
    bool aborted = false;   // strand only
    std::promise<Result<T>> promise;
    std::optional<asio::steady_timer> timer;
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->promise.get_future();
  auto doAbort = [shared, abort] {
    if (shared->finished || shared->aborted) return;
    shared->aborted = true;
    abort();
  };
  std::uint64_t token = ctx.onDone([strand, doAbort] { asio::post(strand, doAbort); });
  auto deadline = ctx.deadline();
  asio::post(strand, [=, make = std::move(make)]() mutable {
    if (shared->aborted) {
      // Cancelled before it began: nothing to undo.
      shared->finished = true;
      shared->promise.set_value(fail(kContextCanceled));
      return;
    }
    if (deadline) armAbortTimer(shared->timer, strand, *deadline, doAbort);
    asio::co_spawn(
        strand,
        [make = std::move(make)]() -> asio::awaitable<Result<T>> { co_return co_await make(); },
        [shared](std::exception_ptr ep, Result<T> result) {
          shared->finished = true;
          if (shared->timer) shared->timer->cancel();
          if (ep) result = fail("network operation failed");
          shared->promise.set_value(std::move(result));
        });
  });
  Result<T> result = future.get();
  ctx.removeOnDone(token);
  if (!result && ctx.done()) {
    // Whatever the socket said, the cause was the caller's context.
    bool aborted = false;
    std::promise<bool> p;
    auto f = p.get_future();
    asio::post(strand, [&] { p.set_value(shared->aborted); });
    aborted = f.get();
    if (aborted) return fail(ctx.err());
  }
  return result;
}

// The deadlines of the operations of one strand on one timer, which is set
// again only when it fires early or an earlier deadline arrives: operations
// that follow each other closely (the messages of a busy connection) set no
// timer each. Strand only, but for construction.
class Watchdog {
 public:
  explicit Watchdog(const Strand& strand) : state_(std::make_shared<State>(strand)) {}
  ~Watchdog() {
    asio::post(state_->timer.get_executor(), [state = state_] {
      ++state->generation;
      state->timer.cancel();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // onExpire runs on the strand once the deadline passes, unless release()
  // came first. Returns the ticket for release().
  std::uint64_t watch(Context::Clock::time_point deadline, std::function<void()> onExpire) {
    std::uint64_t ticket = ++state_->tickets;
    state_->entries.push_back({ticket, deadline, std::move(onExpire)});
    if (!state_->armed || deadline < state_->armedAt) arm(state_, deadline);
    return ticket;
  }
  void release(std::uint64_t ticket) {
    auto& entries = state_->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->ticket == ticket) {
        entries.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t ticket;
    Context::Clock::time_point deadline;
    std::function<void()> onExpire;
  };
  struct State {
    explicit State(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    std::vector<Entry> entries;
    std::uint64_t tickets = 0;
    std::uint64_t generation = 0;  // of the wait that counts
    bool armed = false;
    Context::Clock::time_point armedAt;
  };

  static void arm(const std::shared_ptr<State>& state, Context::Clock::time_point at) {
    state->armed = true;
    state->armedAt = at;
    std::uint64_t generation = ++state->generation;
    state->timer.expires_at(at);
    state->timer.async_wait([state, generation](boost::system::error_code ec) {
      if (ec || generation != state->generation) return;  // cancelled or superseded
      state->armed = false;
      auto now = Context::Clock::now();
      std::vector<std::function<void()>> expired;
      std::optional<Context::Clock::time_point> next;
      auto& entries = state->entries;
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->deadline <= now) {
          expired.push_back(std::move(it->onExpire));
          it = entries.erase(it);
        } else {
          if (!next || it->deadline < *next) next = it->deadline;
          ++it;
        }
      }
      if (next) arm(state, *next);
      for (auto& fn : expired) fn();
    });
  }

  std::shared_ptr<State> state_;
};

// As blockOn, without blocking: done(result) runs on the strand once the
// coroutine has ended (the context's error when ctx ended first). With a
// watchdog, the context's deadline is kept on it instead of a timer of its own.
template <class T>
void startOn(const Strand& strand, const Context& ctx,
             std::function<asio::awaitable<Result<T>>()> make, std::function<void()> abort,
             std::function<void(Result<T>)> done, std::shared_ptr<Watchdog> watchdog = nullptr) {
  if (ctx.done()) {
    asio::post(strand, [done = std::move(done), err = ctx.err()] { done(fail(err)); });
    return;
  }
  struct Shared {
    bool finished = false;  // strand only
    bool aborted = false;   // strand only
    std::uint64_t token = 0;
    std::optional<asio::steady_timer> timer;
    std::uint64_t ticket = 0;  // on the watchdog
  };
  auto shared = std::make_shared<Shared>();
  auto doAbort = [shared, abort] {
    if (shared->finished || shared->aborted) return;
    shared->aborted = true;
    abort();
  };
  // Set before the dispatch, which may run the strand's part at once.
  shared->token = ctx.onDone([strand, doAbort] { asio::post(strand, doAbort); });
  auto deadline = ctx.deadline();
  // dispatch: a caller on a network thread outside the strand (a blocking
  // job) starts the write at once instead of waking another thread for it.
  asio::dispatch(strand, [=, make = std::move(make), done = std::move(done)]() mutable {
    auto finish = [shared, ctx, done, watchdog](Result<T> result) {
      shared->finished = true;
      if (shared->timer) shared->timer->cancel();
      if (watchdog && shared->ticket) watchdog->release(shared->ticket);
      ctx.removeOnDone(shared->token);
      if (!result && shared->aborted && ctx.done()) result = fail(ctx.err());
      done(std::move(result));
    };
    if (shared->aborted) {
      finish(fail(ctx.err()));
      return;
    }
    if (deadline && watchdog) {
      shared->ticket = watchdog->watch(*deadline, doAbort);
    } else if (deadline) {
      armAbortTimer(shared->timer, strand, *deadline, doAbort);
    }
    asio::co_spawn(
        strand,
        [make = std::move(make)]() -> asio::awaitable<Result<T>> { co_return co_await make(); },
        [finish](std::exception_ptr ep, Result<T> result) {
          if (ep) result = fail("network operation failed");
          finish(std::move(result));
        });
  });
}

}  // namespace kestrune::net::detail
