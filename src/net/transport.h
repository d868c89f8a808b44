// Connection set-up shared by HTTP requests and WebSocket dials: address
// parsing, proxy choice, TCP, CONNECT tunnels and TLS. Internal to src/net.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/io.h"

namespace kestrune::net::detail {

struct Target {
  bool tls = false;         // https or wss
  bool websocket = false;   // ws or wss
  std::string host;         // without IPv6 brackets
  std::string hostHeader;   // host as written, with the port when not the default
  std::string port;         // numeric text
  std::string requestPath;  // path and query, "/" when empty
  std::string scheme;       // lower case
};

Result<Target> parseTarget(std::string_view url);

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy address carries user information
};

// The proxy for a target from the environment, or nothing.
Result<std::optional<ProxyTarget>> environmentProxy(const Target& target);

// Holds the connection while it is being built; abort() closes it.
struct Transport {
  explicit Transport(const Strand& strand) : socket(strand) {}
  asio::ip::tcp::socket socket;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls;  // takes over socket after TLS
  bool aborted = false;  // strand only; checked between the steps of establish()
  void abort();
};

// Connects to the target (through the proxy when given) and, for TLS
// targets, completes the TLS handshake with name verification.
asio::awaitable<Result<void>> establish(Transport& transport, asio::ssl::context& tlsContext,
                                        const Target& target,
                                        const std::optional<ProxyTarget>& proxy);

std::string errorText(const boost::system::error_code& ec);

}  // namespace kestrune::net::detail
