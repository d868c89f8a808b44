// Connections to an origin server: address parsing, TCP, CONNECT tunnels
// through the environment's proxy, and TLS verified against the system's
// trusted roots. The HTTP and WebSocket clients build on it, and so does the
// local UI proxy, which drives the connections itself on its own threads.
// Pulls in Asio: include it from .cpp files only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy_settings.h"

namespace kestrune::net {

struct Target {
  bool tls = false;         // https or wss
  bool websocket = false;   // ws or wss
  std::string host;         // without IPv6 brackets
  std::string hostHeader;   // host as written, with the port when not the default
  std::string port;         // numeric text
  std::string requestPath;  // path and query, "/" when empty
  std::string scheme;       // lower case
};

// An absolute http, https, ws or wss address without user information.
Result<Target> parseTarget(std::string_view url);

// The proxy for a target under the given settings, or nothing.
Result<std::optional<ProxyTarget>> proxyFor(const ProxySettings& settings, const Target& target);

// A TLS client context that trusts the system's roots (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR override them as usual) and
// speaks TLS 1.2 or later. Fails with "load trusted roots: ..." when the
// roots cannot be loaded.
Result<void> useSystemRoots(boost::asio::ssl::context& context);

// One connection being built or in use. Every member is touched on the
// socket's executor only.
struct Connection {
  explicit Connection(boost::asio::any_io_executor executor) : socket(std::move(executor)) {}
  boost::asio::ip::tcp::socket socket;
  // Takes over the socket once TLS is set up.
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::optional<boost::asio::ip::tcp::resolver> resolver;  // while a name is looked up
  bool aborted = false;   // checked between the steps of establish()
  bool timedOut = false;  // a step ran past its limit

  boost::asio::ip::tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
  // Ends whatever is pending on the connection (a name look-up included);
  // establish() then fails.
  void abort();
};

// Time allowed for each step of establish(); zero means no limit of its own
// (the caller's context may still end it through abort()).
struct EstablishLimits {
  std::chrono::milliseconds connect{0};    // name look-up, TCP and the proxy's CONNECT
  std::chrono::milliseconds handshake{0};  // TLS
};

// Connects to the target (through the proxy when given: plain http goes to
// the proxy as it is, anything else through a CONNECT tunnel) and, for TLS
// targets, completes the TLS handshake with host name verification
// (tlsContext may be null for targets without TLS).
boost::asio::awaitable<Result<void>> establish(Connection& connection,
                                               boost::asio::ssl::context* tlsContext,
                                               const Target& target,
                                               const std::optional<ProxyTarget>& proxy,
                                               EstablishLimits limits = {});

std::string errorText(const boost::system::error_code& ec);

}  // namespace kestrune::net
