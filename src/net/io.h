// Network threads and the bridge from blocking callers to Asio operations.
// Internal to src/net: nothing outside includes Asio through it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::net::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// The one io_context of the process, run by a small pool of threads that
// never block on anything but I/O.
asio::io_context& ioContext();
Strand makeStrand();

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
    if (deadline) {
      shared->timer.emplace(strand, *deadline);
      shared->timer->async_wait([doAbort](boost::system::error_code ec) {
        if (!ec) doAbort();
      });
    }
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

// As blockOn, without blocking: done(result) runs on the strand once the
// coroutine has ended (the context's error when ctx ended first).
template <class T>
void startOn(const Strand& strand, const Context& ctx, std::function<asio::awaitable<Result<T>>()> make,
             std::function<void()> abort, std::function<void(Result<T>)> done) {
  if (ctx.done()) {
    asio::post(strand, [done = std::move(done), err = ctx.err()] { done(fail(err)); });
    return;
  }
  struct Shared {
    bool finished = false;  // strand only
    bool aborted = false;   // strand only
    std::uint64_t token = 0;
    std::optional<asio::steady_timer> timer;
  };
  auto shared = std::make_shared<Shared>();
  auto doAbort = [shared, abort] {
    if (shared->finished || shared->aborted) return;
    shared->aborted = true;
    abort();
  };
  // Posted before the token is known; the strand reads it only afterwards.
  shared->token = ctx.onDone([strand, doAbort] { asio::post(strand, doAbort); });
  auto deadline = ctx.deadline();
  asio::post(strand, [=, make = std::move(make), done = std::move(done)]() mutable {
    auto finish = [shared, ctx, done](Result<T> result) {
      shared->finished = true;
      if (shared->timer) shared->timer->cancel();
      ctx.removeOnDone(shared->token);
      if (!result && shared->aborted && ctx.done()) result = fail(ctx.err());
      done(std::move(result));
    };
    if (shared->aborted) {
      finish(fail(ctx.err()));
      return;
    }
    if (deadline) {
      shared->timer.emplace(strand, *deadline);
      shared->timer->async_wait([doAbort](boost::system::error_code ec) {
        if (!ec) doAbort();
      });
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
