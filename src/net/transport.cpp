/*
 * Turns a URL into a live connection, in steps that a caller chains. parseTarget splits the URL,
 * environmentProxy picks a proxy for the result or none, and establish connects, opens a CONNECT
 * tunnel where one is needed and runs the TLS handshake. The connection lives in a Transport,
 * whose aborted flag is checked between the asynchronous steps, so that another handler on the
 * same strand can stop the set-up. Failures come back as Result values with a text that names the
 * step. The network work runs on a small shared pool of threads.
 */
#include "net/transport.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace kestrune::net::detail {

namespace http = boost::beast::http;
using asio::ip::tcp;
// Makes each co_await return its error code as part of a tuple instead of throwing, so every step
// can build its own error text.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

asio::io_context& ioContext() {
  // Created once and never destroyed: the threads serve until the process ends.
  struct Pool {
    asio::io_context context{2};
    // Without outstanding work run() would return and its thread would end; the guard keeps both
    // threads waiting while nothing is going on.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  static Pool* pool = [] {
    auto* p = new Pool;
    for (int i = 0; i < 2; ++i) std::thread([p] { p->context.run(); }).detach();
    return p;
  }();
  return pool->context;
}

// Two threads run the context, so handlers that share state need a strand to keep them from
// running at the same time.
Strand makeStrand() { return asio::make_strand(ioContext()); }

std::string errorText(const boost::system::error_code& ec) { return ec.message(); }

// The flag is needed besides the closes, because closing a socket does not stop a name lookup in
// progress. Before the TLS step the connection is in socket, afterwards in tls; closing the one
// that is not open does no harm.
void Transport::abort() {
  aborted = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  if (tls) tls->next_layer().close(ignored);
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns the first variable that is set and not empty, so an empty upper-case variable falls
// through to the lower-case one.
std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

bool isLoopbackHost(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

bool matchesCidr(const std::string& entry, const std::string& host) {
  auto slash = entry.find('/');
  if (slash == std::string::npos) return false;
  boost::system::error_code ec;
  auto hostAddress = asio::ip::make_address(host, ec);
  if (ec) return false;
  try {
    if (hostAddress.is_v4()) {
      auto net = asio::ip::make_network_v4(entry);
      auto hostNet = asio::ip::network_v4(hostAddress.to_v4(), net.prefix_length());
      return hostNet.canonical() == net.canonical();
    }
    auto net = asio::ip::make_network_v6(entry);
    auto hostNet = asio::ip::network_v6(hostAddress.to_v6(), net.prefix_length());
    return hostNet.canonical() == net.canonical();
  } catch (...) {
    return false;
  }
}

// NO_PROXY: comma-separated "*", host names (matching the name and its sub-domains),
// ".suffix" (sub-domains only), IP addresses and CIDR ranges, each with an optional port.
bool bypassedByNoProxy(const Target& target) {
  std::string list = envFirst({"NO_PROXY", "no_proxy"});
  std::string host = lower(target.host);
  size_t start = 0;
  // The last entry ends at list.size(), which sets start one past it and ends the loop. For "a,b"
  // start goes 0, 2, 4, and 4 is greater than the size 3.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lower(list.substr(start, comma - start));
    start = comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Tested before the port is split off, since an IPv6 range contains colons of its own.
    if (matchesCidr(entry, host)) return true;
    std::string entryPort;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // An entry without a port covers all ports; otherwise the texts must be equal, with the
    // target's default port already filled in.
    if (!entryPort.empty() && entryPort != target.port) continue;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return true;
      continue;
    }
    // The added dot keeps matches on label boundaries: example.com covers api.example.com but not
    // badexample.com.
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

asio::awaitable<Result<void>> connectTcp(Transport& transport, const std::string& host,
                                         const std::string& port) {
  tcp::socket& socket = transport.socket;
  tcp::resolver resolver(socket.get_executor());
  // Closing the socket cannot interrupt this lookup, so the flag is checked next; otherwise
  // async_connect would open the socket again after an abort.
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, useTuple);
  if (transport.aborted) co_return fail(kContextCanceled);
  if (rec) co_return fail("dial tcp " + host + ":" + port + ": " + errorText(rec));
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, useTuple);
  if (cec) co_return fail("dial tcp " + host + ":" + port + ": " + errorText(cec));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return Result<void>{};
}

}  // namespace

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
  // "[::1]" becomes "::1", the form that address parsing and name verification take.
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                        : (t.tls ? "443" : "80");
  t.hostHeader = std::string(parsed->encoded_host_and_port());
  if (!parsed->has_port() || parsed->port().empty()) t.hostHeader = std::string(parsed->encoded_host());
  t.requestPath = std::string(parsed->encoded_path());
  if (t.requestPath.empty()) t.requestPath = "/";
  if (parsed->has_query()) t.requestPath += "?" + std::string(parsed->encoded_query());
  return t;
}

Result<std::optional<ProxyTarget>> environmentProxy(const Target& target) {
  // Loopback targets connect directly whatever the proxy variables say.
  if (isLoopbackHost(target.host)) return std::nullopt;
  std::string raw = target.tls ? envFirst({"HTTPS_PROXY", "https_proxy"})
                               : envFirst({"HTTP_PROXY", "http_proxy"});
  if (raw.empty() || bypassedByNoProxy(target)) return std::nullopt;
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto parsed = boost::urls::parse_uri(raw);
  // The error text leaves out the raw value, which may contain a password.
  if (!parsed || lower(parsed->scheme()) != "http" || parsed->encoded_host_address().empty())
    return fail("invalid proxy address");
  ProxyTarget proxy;
  proxy.host = std::string(parsed->encoded_host_address());
  if (proxy.host.size() > 1 && proxy.host.front() == '[')
    proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    // user() and password() undo percent-encoding, which Basic credentials must not carry.
    std::string user = parsed->user();
    std::string password = parsed->password();
    proxy.authorization = "Basic " + base64Encode(user + ":" + password);
  }
  return std::optional<ProxyTarget>(std::move(proxy));
}

// On success the connection is in transport.tls for TLS targets and in transport.socket otherwise.
// The parameters are references, so they must outlive the coroutine.
asio::awaitable<Result<void>> establish(Transport& transport, asio::ssl::context& tlsContext,
                                        const Target& target,
                                        const std::optional<ProxyTarget>& proxy) {
  if (proxy) {
    auto connected = co_await connectTcp(transport, proxy->host, proxy->port);
    // Checked before the result, so that a cancelled dial reports the cancellation and not the
    // socket error it caused.
    if (transport.aborted) co_return fail(kContextCanceled);
    if (!connected) co_return fail("proxyconnect " + connected.error().message());
    if (target.tls || target.websocket) {
      // A tunnel for TLS and WebSocket traffic; plain HTTP goes to the proxy as is.
      std::string authority = (target.host.find(':') != std::string::npos)
                                  ? "[" + target.host + "]:" + target.port
                                  : target.host + ":" + target.port;
      http::request<http::empty_body> connect{http::verb::connect, authority, 11};
      connect.set(http::field::host, authority);
      if (!proxy->authorization.empty())
        connect.set(http::field::proxy_authorization, proxy->authorization);
      auto [wec, written] = co_await http::async_write(transport.socket, connect, useTuple);
      if (wec) co_return fail("proxyconnect: " + errorText(wec));
      boost::beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      // Tells the parser to expect no body, whatever length the proxy's header announces; the
      // bytes after the header belong to the tunnel.
      parser.skip(true);
      auto [rec, read] = co_await http::async_read_header(transport.socket, buffer, parser, useTuple);
      if (rec) co_return fail("proxyconnect: " + errorText(rec));
      if (parser.get().result_int() != 200)
        co_return fail("proxyconnect: proxy answered " + std::to_string(parser.get().result_int()));
    }
  } else {
    auto connected = co_await connectTcp(transport, target.host, target.port);
    if (transport.aborted) co_return fail(kContextCanceled);
    if (!connected) co_return connected;
  }
  if (!target.tls) co_return Result<void>{};

  if (transport.aborted) co_return fail(kContextCanceled);
  // From here on transport.socket is moved from, and abort() reaches the connection through tls.
  transport.tls.emplace(std::move(transport.socket), tlsContext);
  auto& tls = *transport.tls;
  boost::system::error_code ec;
  asio::ip::make_address(target.host, ec);
  // ec is set when the host is not an IP literal. Only names are sent as the server name, since
  // TLS does not allow addresses there.
  if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
    co_return fail("tls: cannot set server name");
  tls.set_verify_mode(asio::ssl::verify_peer);
  // Must be set before the handshake, which runs the check against the target's host even when a
  // proxy carries the connection.
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, useTuple);
  if (transport.aborted) co_return fail(kContextCanceled);
  if (hec) co_return fail("tls: " + errorText(hec));
  co_return Result<void>{};
}

}  // namespace kestrune::net::detail
