#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>

#include "net/client_impl.h"

namespace kestrune::net::detail {

namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

template <class Next>
struct WsState {
  WsState(Strand s, Next&& next) : strand(std::move(s)), ws(std::move(next)) {}
  Strand strand;
  websocket::stream<Next> ws;
  boost::beast::flat_buffer buffer;
  std::timed_mutex writeMu;
  mutable std::mutex closeMu;
  std::optional<CloseFrame> closedBy;  // guarded by closeMu

  // Strand only.
  void abort() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws).close(ignored);
  }
};

// Takes the write lock within the context's deadline.
bool lockWriter(std::timed_mutex& mu, const Context& ctx) {
  if (auto deadline = ctx.deadline()) return mu.try_lock_until(*deadline);
  mu.lock();
  return true;
}

template <class Next>
class WsConnection final : public WebSocket {
 public:
  explicit WsConnection(std::shared_ptr<WsState<Next>> state) : s_(std::move(state)) {}
  ~WsConnection() override { drop(); }

  Result<WsMessage> read(const Context& ctx) override {
    auto s = s_;
    return blockOn<WsMessage>(
        s->strand, ctx,
        [s]() -> asio::awaitable<Result<WsMessage>> {
          s->buffer.consume(s->buffer.size());
          auto [ec, n] = co_await s->ws.async_read(s->buffer, useTuple);
          if (ec) {
            // The peer's close frame may be followed by a teardown error; the
            // frame is what counts.
            if (ec == websocket::error::closed ||
                s->ws.reason().code != websocket::close_code::none) {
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
            if (ec == websocket::error::message_too_big)
              co_return fail("websocket: read limit exceeded");
            co_return fail("websocket: " + errorText(ec));
          }
          WsMessage message;
          message.binary = !s->ws.got_text();
          message.data = boost::beast::buffers_to_string(s->buffer.data());
          co_return message;
        },
        [s] { s->abort(); });
  }

  Result<void> write(const Context& ctx, std::string_view data, bool binary) override {
    auto s = s_;
    if (ctx.done()) return fail(ctx.err());
    if (!lockWriter(s->writeMu, ctx)) return fail(kDeadlineExceeded);
    std::unique_lock lock(s->writeMu, std::adopt_lock);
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

  Result<void> close(const Context& ctx, int code, std::string_view reason) override {
    auto s = s_;
    if (!lockWriter(s->writeMu, ctx)) {
      drop();
      return fail(kDeadlineExceeded);
    }
    std::unique_lock lock(s->writeMu, std::adopt_lock);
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
  std::shared_ptr<WsState<Next>> s_;
};

template <class Next>
asio::awaitable<Result<std::unique_ptr<WebSocket>>> handshake(std::shared_ptr<WsState<Next>> s,
                                                              const Target& target,
                                                              const WebSocketOptions& options,
                                                              int* refusedStatus) {
  s->ws.auto_fragment(false);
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
