#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "net/client_impl.h"

namespace kestrune::net::detail {

namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The writers' turn. Not a mutex, since a send() gives it back on a network
// thread; not a semaphore, whose release here always makes a system call.
// Messages posted while the turn is taken wait in order, and each holder
// hands the turn straight to the next of them.
class Turn {
 public:
  // Takes the turn within the context's deadline.
  bool take(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!taken_) {
      taken_ = true;
      return true;
    }
    ++waiting_;
    auto free = [this] { return !taken_; };
    bool got = true;
    if (auto deadline = ctx.deadline()) {
      got = cv_.wait_until(lock, *deadline, free);
    } else {
      cv_.wait(lock, free);
    }
    --waiting_;
    if (got) taken_ = true;
    return got;
  }
  // Takes the turn when it is free (and returns true: the caller starts its
  // write), else queues `start`, which then runs holding the turn.
  bool takeOrQueue(std::function<void()>& start) {
    std::lock_guard lock(mu_);
    if (!taken_) {
      taken_ = true;
      return true;
    }
    queued_.push_back(std::move(start));
    return false;
  }
  void give() {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (!queued_.empty()) {
        next = std::move(queued_.front());
        queued_.pop_front();
      } else {
        taken_ = false;
        if (waiting_ > 0) cv_.notify_one();
      }
    }
    if (next) next();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  int waiting_ = 0;
  std::deque<std::function<void()>> queued_;
};

template <class Next>
struct WsState {
  WsState(Strand s, Next&& next)
      : strand(std::move(s)), ws(std::move(next)), writes(std::make_shared<Watchdog>(strand)) {}
  Strand strand;
  websocket::stream<Next> ws;
  boost::beast::flat_buffer buffer;
  Turn writeTurn;
  std::shared_ptr<Watchdog> writes;  // the deadlines of send()'s writes
  mutable std::mutex closeMu;
  std::optional<CloseFrame> closedBy;  // guarded by closeMu

  // Strand only.
  void abort() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws).close(ignored);
  }
};

struct TurnGuard {
  Turn& turn;
  ~TurnGuard() { turn.give(); }
};

// One data message; a close frame or a failure leaves the connection aborted.
template <class Next>
asio::awaitable<Result<WsMessage>> readMessage(std::shared_ptr<WsState<Next>> s) {
  s->buffer.consume(s->buffer.size());
  auto [ec, n] = co_await s->ws.async_read(s->buffer, useTuple);
  if (ec) {
    // The peer's close frame may be followed by a teardown error; the
    // frame is what counts.
    if (ec == websocket::error::closed || s->ws.reason().code != websocket::close_code::none) {
      const auto& reason = s->ws.reason();
      CloseFrame frame{reason.code == websocket::close_code::none ? 1005 : int(reason.code),
                       std::string(reason.reason.data(), reason.reason.size())};
      {
        std::lock_guard lock(s->closeMu);
        s->closedBy = frame;
      }
      s->abort();
      co_return fail("websocket: close " + std::to_string(frame.code) +
                     (frame.reason.empty() ? "" : " " + frame.reason));
    }
    s->abort();
    if (ec == websocket::error::message_too_big) co_return fail("websocket: read limit exceeded");
    co_return fail("websocket: " + errorText(ec));
  }
  WsMessage message;
  message.binary = !s->ws.got_text();
  message.data = boost::beast::buffers_to_string(s->buffer.data());
  co_return message;
}

template <class Next>
class WsConnection final : public WebSocket {
 public:
  explicit WsConnection(std::shared_ptr<WsState<Next>> state) : s_(std::move(state)) {}
  ~WsConnection() override { drop(); }

  Result<WsMessage> read(const Context& ctx) override {
    auto s = s_;
    return blockOn<WsMessage>(
        s->strand, ctx, [s]() -> asio::awaitable<Result<WsMessage>> { return readMessage(s); },
        [s] { s->abort(); });
  }

  void readEach(const Context& ctx, Context::Clock::duration silence,
                std::function<bool(WsMessage&)> onMessage, std::function<void(Error)> onEnd) override {
    auto s = s_;
    // Strand only, but for the token, which is written before the loop runs.
    struct Loop {
      explicit Loop(const Strand& strand) : timer(strand) {}
      // One silence timer for all reads, re-armed only when it fires early
      // for the read under way: a busy connection sets no timer per message.
      asio::steady_timer timer;
      bool armed = false;
      Context::Clock::time_point until;  // when the read under way times out
      bool reading = false;
      bool finished = false;
      bool aborted = false;   // ctx ended
      bool timedOut = false;  // a read took longer than the silence allowed
      std::uint64_t token = 0;
      std::function<void(Error)> onEnd;
      void arm(const std::shared_ptr<Loop>& self, const std::shared_ptr<WsState<Next>>& s,
               Context::Clock::time_point at) {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self, s](boost::system::error_code ec) {
          self->armed = false;
          if (ec || self->finished || !self->reading) return;  // the next read arms it again
          if (Context::Clock::now() < self->until) {
            self->arm(self, s, self->until);
            return;
          }
          self->timedOut = true;
          s->abort();
        });
      }
      void end(Error e) {
        finished = true;
        timer.cancel();
        if (auto done = std::move(onEnd)) {
          onEnd = nullptr;
          done(std::move(e));
        }
      }
    };
    auto loop = std::make_shared<Loop>(s->strand);
    loop->onEnd = std::move(onEnd);
    loop->token = ctx.onDone([s, loop] {
      asio::post(s->strand, [s, loop] {
        if (loop->finished || loop->aborted) return;
        loop->aborted = true;
        s->abort();
      });
    });
    asio::co_spawn(
        s->strand,
        [s, loop, ctx, silence, onMessage = std::move(onMessage)]() -> asio::awaitable<void> {
          Error ended;
          for (;;) {
            if (loop->aborted || ctx.done()) {
              ended = ctx.done() ? ctx.err() : Error(kContextCanceled);
              break;
            }
            auto until = Context::Clock::now() + silence;
            if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
            loop->until = until;
            loop->reading = true;
            // Reads only move the time out later (the context's deadline is
            // fixed), so an armed timer is early at worst and re-arms itself.
            if (!loop->armed) loop->arm(loop, s, until);
            auto message = co_await readMessage(s);
            loop->reading = false;
            if (!message) {
              if (ctx.done() || loop->aborted) ended = ctx.done() ? ctx.err() : Error(kContextCanceled);
              else if (loop->timedOut) ended = Error(kDeadlineExceeded);
              else ended = message.error();
              break;
            }
            if (!onMessage(*message)) break;
          }
          ctx.removeOnDone(loop->token);
          loop->end(std::move(ended));
        },
        [s, loop, ctx](std::exception_ptr ep) {
          if (!ep) return;
          s->abort();
          ctx.removeOnDone(loop->token);
          loop->end(Error("network operation failed"));
        });
  }

  Result<void> write(const Context& ctx, std::string_view data, bool binary) override {
    auto s = s_;
    if (ctx.done()) return fail(ctx.err());
    if (!s->writeTurn.take(ctx)) return fail(kDeadlineExceeded);
    TurnGuard turn{s->writeTurn};
    return blockOn<void>(
        s->strand, ctx,
        [s, data, binary]() -> asio::awaitable<Result<void>> {
          s->ws.binary(binary);
          auto [ec, n] =
              co_await s->ws.async_write(asio::buffer(data.data(), data.size()), useTuple);
          if (ec) {
            s->abort();
            co_return fail("websocket: write: " + errorText(ec));
          }
          co_return Result<void>{};
        },
        [s] { s->abort(); });
  }

  void send(const Context& ctx, std::string data, std::function<void(Result<void>)> done) override {
    auto s = s_;
    if (ctx.done()) {
      done(fail(ctx.err()));
      return;
    }
    if (!s->writeTurn.take(ctx)) {
      done(fail(kDeadlineExceeded));
      return;
    }
    startWrite(s, ctx, std::make_shared<std::string>(std::move(data)), std::move(done));
  }

  void post(const Context& ctx, std::string data, std::function<void(Result<void>)> done) override {
    auto s = s_;
    if (ctx.done()) {
      done(fail(ctx.err()));
      return;
    }
    auto text = std::make_shared<std::string>(std::move(data));
    std::function<void()> start = [s, ctx, text, done] { startWrite(s, ctx, text, done); };
    if (s->writeTurn.takeOrQueue(start)) start();
  }

  Result<void> close(const Context& ctx, int code, std::string_view reason) override {
    auto s = s_;
    if (!s->writeTurn.take(ctx)) {
      drop();
      return fail(kDeadlineExceeded);
    }
    TurnGuard turn{s->writeTurn};
    std::string why(reason);
    auto result = blockOn<void>(
        s->strand, ctx,
        [s, code, why]() -> asio::awaitable<Result<void>> {
          websocket::close_reason cr(why);
          cr.code = static_cast<std::uint16_t>(code);
          auto [ec] = co_await s->ws.async_close(cr, useTuple);
          s->abort();
          if (ec) co_return fail("websocket: close: " + errorText(ec));
          co_return Result<void>{};
        },
        [s] { s->abort(); });
    drop();
    return result;
  }

  void drop() override {
    auto s = s_;
    asio::post(s->strand, [s] { s->abort(); });
  }

  std::optional<CloseFrame> closedBy() const override {
    std::lock_guard lock(s_->closeMu);
    return s_->closedBy;
  }

 private:
  // Writes one message holding the turn, and gives the turn back when done.
  static void startWrite(const std::shared_ptr<WsState<Next>>& s, const Context& ctx,
                         std::shared_ptr<std::string> text, std::function<void(Result<void>)> done) {
    startOn<void>(
        s->strand, ctx,
        [s, text]() -> asio::awaitable<Result<void>> {
          s->ws.binary(false);
          auto [ec, n] = co_await s->ws.async_write(asio::buffer(*text), useTuple);
          if (ec) {
            s->abort();
            co_return fail("websocket: write: " + errorText(ec));
          }
          co_return Result<void>{};
        },
        [s] { s->abort(); },
        [s, done = std::move(done)](Result<void> result) {
          s->writeTurn.give();
          done(std::move(result));
        },
        s->writes);
  }

  std::shared_ptr<WsState<Next>> s_;
};

template <class Next>
asio::awaitable<Result<std::unique_ptr<WebSocket>>> handshake(std::shared_ptr<WsState<Next>> s,
                                                              const Target& target,
                                                              const WebSocketOptions& options,
                                                              int* refusedStatus) {
  s->ws.auto_fragment(false);
  // A client masks what it sends through this buffer, one system call per
  // buffer's worth: 16 KiB sends a typical file result in one.
  s->ws.write_buffer_bytes(16 * 1024);
  s->ws.read_message_max(options.readLimit);
  websocket::response_type response;
  auto [ec] =
      co_await s->ws.async_handshake(response, target.hostHeader, target.requestPath, useTuple);
  if (ec) {
    s->abort();
    int status = response.result_int();
    if (status != 0 && status != 101) {
      if (refusedStatus) *refusedStatus = status;
      co_return fail("websocket: bad handshake (HTTP " + std::to_string(status) + ")");
    }
    co_return fail("websocket: handshake: " + errorText(ec));
  }
  co_return std::unique_ptr<WebSocket>(new WsConnection<Next>(s));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> dialWebSocket(HttpClient::Impl& impl, const Context& ctx,
                                                 std::string_view url,
                                                 const WebSocketOptions& options,
                                                 int* refusedStatus) {
  if (refusedStatus) *refusedStatus = 0;
  auto target = parseTarget(url);
  if (!target) return fail(target.error());
  if (!target->websocket) return fail("unsupported protocol scheme \"" + target->scheme + "\"");
  auto proxy = impl.proxyFor(*target);
  if (!proxy) return fail(proxy.error());

  auto strand = makeStrand();
  auto transport = std::make_shared<Connection>(strand);
  // Whatever currently owns the socket; swapped as ownership moves (strand only).
  auto abortNow = std::make_shared<std::function<void()>>([transport] { transport->abort(); });
  asio::ssl::context* tlsContext = target->tls ? &impl.tls() : nullptr;
  WebSocketOptions opts = options;
  auto make = [=]() -> asio::awaitable<Result<std::unique_ptr<WebSocket>>> {
    auto established = co_await establish(*transport, tlsContext, *target, *proxy);
    if (!established) co_return fail(established.error());
    if (transport->tls) {
      using Next = asio::ssl::stream<tcp::socket>;
      auto s = std::make_shared<WsState<Next>>(strand, std::move(*transport->tls));
      *abortNow = [s] { s->abort(); };
      co_return co_await handshake(s, *target, opts, refusedStatus);
    }
    auto s = std::make_shared<WsState<tcp::socket>>(strand, std::move(transport->socket));
    *abortNow = [s] { s->abort(); };
    co_return co_await handshake(s, *target, opts, refusedStatus);
  };
  return blockOn<std::unique_ptr<WebSocket>>(strand, ctx, make, [abortNow] { (*abortNow)(); });
}

}  // namespace kestrune::net::detail
