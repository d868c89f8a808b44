/*
 * Parses a URL into a Target and opens the byte stream for it. establish() connects to the target
 * or its proxy, asks the proxy for a tunnel where one is needed, then performs the TLS handshake.
 * The steps share one Connection, which the caller must keep alive throughout. Its abort(), which
 * StepTimer calls on expiry, closes the sockets, so the steps test aborted after their waits and
 * report through stepFailed().
 */
#include "net/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <memory>

#include "base/ascii.h"
#include "base/context.h"

namespace kestrune::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Delivers the error code as the first element of the awaited tuple instead of throwing it.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

using ascii::lower;

// Aborts the connection when the current step runs past its limit.
class StepTimer {
 public:
  explicit StepTimer(Connection& connection)
      : timer_(connection.socket.get_executor()),
        state_(std::make_shared<State>(State{&connection, 0})) {}
  // Raises the step number and cancels the wait, so a late handler does not touch the connection,
  // which may be gone by then.
  ~StepTimer() { start(std::chrono::milliseconds(0)); }
  void start(std::chrono::milliseconds limit) {
    // An expiry already on its way to the handler must not act for a step
    // that has ended, or after establish() has returned.
    ++state_->step;
    timer_.cancel();
    // A zero or negative limit leaves the step without a time limit.
    if (limit.count() <= 0) return;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, step = state_->step](boost::system::error_code ec) {
      // Connecting is step 1 and the handshake step 2: an expiry queued for 1 finds 2 and does
      // nothing. The handler shares ownership of state, so this read is valid even after the timer
      // is destroyed.
      if (ec || step != state->step) return;
      state->connection->timedOut = true;
      state->connection->abort();
    });
  }

 private:
  struct State {
    Connection* connection;
    unsigned step;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

Result<void> stepFailed(const Connection& connection, const std::string& what,
                        const boost::system::error_code& ec) {
  // abort() sets aborted on a timeout as well, so timedOut has to be tested first. ec may be clear
  // here, when the abort came just after the operation succeeded.
  if (connection.timedOut) return fail(what + ": i/o timeout");
  if (connection.aborted) return fail(kContextCanceled);
  return fail(what + ": " + errorText(ec));
}

asio::awaitable<Result<void>> connectTcp(Connection& connection, const std::string& host,
                                         const std::string& port) {
  tcp::resolver::results_type endpoints;
  boost::system::error_code literal;
  const auto address = asio::ip::make_address(host, literal);
  char* end = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &end, 10);
  // Port "443" is used directly; an empty port, a service name such as "https" or a number above
  // 65535 goes to the resolver.
  if (!literal && !port.empty() && *end == '\0' && portNumber <= 65535) {
    // An address needs no look-up, and the resolver's own thread would cost
    // two hand-offs for it.
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<unsigned short>(portNumber)), host, port);
  } else {
    // Held in the connection so that abort() can cancel a look-up in progress.
    connection.resolver.emplace(connection.socket.get_executor());
    auto [rec, found] = co_await connection.resolver->async_resolve(host, port, useTuple);
    connection.resolver.reset();
    if (rec || connection.aborted)
      co_return stepFailed(connection, "dial tcp " + host + ":" + port, rec);
    endpoints = std::move(found);
  }
  auto [cec, endpoint] = co_await asio::async_connect(connection.socket, endpoints, useTuple);
  if (cec || connection.aborted)
    co_return stepFailed(connection, "dial tcp " + host + ":" + port, cec);
  boost::system::error_code ignored;
  // Lets small writes go out without waiting for earlier data to be acknowledged; the connection
  // works without it, so failure is ignored.
  connection.socket.set_option(tcp::no_delay(true), ignored);
  co_return Result<void>{};
}

// Asks the proxy for a tunnel to the target. Any 2xx answer opens it; bytes
// the proxy sends past its answer would belong to nobody, so they fail it.
asio::awaitable<Result<void>> openTunnel(Connection& connection, const Target& target,
                                         const ProxyTarget& proxy) {
  // Target holds IPv6 hosts without brackets, but the authority needs them: ::1 and 443 give
  // [::1]:443.
  std::string authority = target.host.find(':') != std::string::npos
                              ? "[" + target.host + "]:" + target.port
                              : target.host + ":" + target.port;
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  if (!proxy.authorization.empty())
    connect.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, written] = co_await http::async_write(connection.socket, connect, useTuple);
  if (wec || connection.aborted) co_return stepFailed(connection, "proxyconnect", wec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [rec, read] = co_await http::async_read_header(connection.socket, buffer, parser, useTuple);
  if (rec || connection.aborted) co_return stepFailed(connection, "proxyconnect", rec);
  const unsigned status = parser.get().result_int();
  // 200 and 204 both divide to 2; 407 gives 4 and fails.
  if (status / 100 != 2) co_return fail("proxyconnect: proxy answered " + std::to_string(status));
  // The header read may take in bytes past the header; they stay in this local buffer and would be
  // lost with it.
  if (buffer.size() != 0)
    co_return fail("proxyconnect: proxy sent data before the tunnel was used");
  co_return Result<void>{};
}

}  // namespace

std::string errorText(const boost::system::error_code& ec) { return ec.message(); }

void Connection::abort() {
  aborted = true;
  boost::system::error_code ignored;
  if (resolver) resolver->cancel();
  // establish() moves the socket into tls before the handshake, so both places are closed. Closing
  // makes pending operations complete with an error, which wakes the waiting coroutine.
  socket.close(ignored);
  if (tls) tls->next_layer().close(ignored);
}

Result<Target> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid address: " + std::string(url));
  Target t;
  t.scheme = lower(parsed->scheme());
  if (t.scheme == "http") {
  } else if (t.scheme == "https") {
    t.tls = true;
  } else if (t.scheme == "ws") {
    t.websocket = true;
  } else if (t.scheme == "wss") {
    t.tls = t.websocket = true;
  } else {
    return fail("unsupported protocol scheme \"" + t.scheme + "\"");
  }
  if (parsed->has_userinfo()) return fail("invalid address: user information is not supported");
  std::string encodedHost(parsed->encoded_host_address());
  if (encodedHost.empty()) return fail("invalid address: no host");
  t.host = encodedHost;
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  const bool hasPort = parsed->has_port() && !parsed->port().empty();
  t.port = hasPort ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.hostHeader =
      hasPort ? std::string(parsed->encoded_host_and_port()) : std::string(parsed->encoded_host());
  // Path and query stay percent-encoded as written, and a fragment is left out: "/a?b=1#c" is
  // requested as "/a?b=1".
  t.requestPath = std::string(parsed->encoded_path());
  if (t.requestPath.empty()) t.requestPath = "/";
  if (parsed->has_query()) t.requestPath += "?" + std::string(parsed->encoded_query());
  return t;
}

Result<std::optional<ProxyTarget>> proxyFor(const ProxySettings& settings, const Target& target) {
  return proxyFor(settings, target.host, target.port, target.tls);
}

Result<void> useSystemRoots(asio::ssl::context& context) {
  boost::system::error_code ec;
  context.set_options(asio::ssl::context::default_workarounds, ec);
  if (!ec) context.set_default_verify_paths(ec);
  if (ec) return fail("load trusted roots: " + errorText(ec));
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
    return fail("load trusted roots: cannot require TLS 1.2");
  return {};
}

asio::awaitable<Result<void>> establish(Connection& connection, asio::ssl::context* tlsContext,
                                        const Target& target,
                                        const std::optional<ProxyTarget>& proxy,
                                        EstablishLimits limits) {
  StepTimer timer(connection);
  // One limit covers the look-up, the connection and the proxy's tunnel answer together.
  timer.start(limits.connect);
  if (proxy) {
    auto connected = co_await connectTcp(connection, proxy->host, proxy->port);
    // A cancelled dial keeps its bare message; timeouts and other failures get the proxyconnect
    // prefix.
    if (!connected)
      co_return connection.aborted && !connection.timedOut
          ? connected
          : fail("proxyconnect " + connected.error().message());
    // A plain HTTP request can go to the proxy itself; TLS and WebSocket need a raw stream to the
    // target.
    if (target.tls || target.websocket) {
      auto tunnel = co_await openTunnel(connection, target, *proxy);
      if (!tunnel) co_return tunnel;
    }
  } else {
    auto connected = co_await connectTcp(connection, target.host, target.port);
    if (!connected) co_return connected;
  }
  if (!target.tls) co_return Result<void>{};
  if (!tlsContext) co_return fail("tls: no context");

  timer.start(limits.handshake);
  // From here traffic goes through tls; connection.socket has been moved from.
  connection.tls.emplace(std::move(connection.socket), *tlsContext);
  auto& tls = *connection.tls;
  boost::system::error_code notAddress;
  asio::ip::make_address(target.host, notAddress);
  // The server name extension carries host names only, so it is not set for an address literal.
  if (notAddress && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
    co_return fail("tls: cannot set server name");
  tls.set_verify_mode(asio::ssl::verify_peer);
  // The certificate is matched against the target's host even when the stream runs through a
  // proxy. This must be set before the handshake, which calls it.
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, useTuple);
  if (hec || connection.aborted) co_return stepFailed(connection, "tls", hec);
  co_return Result<void>{};
}

}  // namespace kestrune::net
