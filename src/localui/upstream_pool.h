// Connections from the API proxy to the company server: made through the
// shared client stack of src/net (proxy choice, CONNECT, TLS), kept idle
// per worker for the next request, and given up when the far end drops
// them. Internal to the local UI server.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/connection.h"

namespace kestrune::localui {

// One connection to the company server (or through a proxy to it).
struct UpstreamConn {
  explicit UpstreamConn(boost::asio::any_io_executor executor);
  net::Connection connection;
  boost::beast::flat_buffer buffer;  // read but not yet passed on
  std::chrono::steady_clock::time_point idleSince;

  bool secure() const { return connection.tls.has_value(); }
  boost::asio::ip::tcp::socket& socket() { return connection.lowest(); }
  void close();
  // A pooled connection that the far end closed, or that sent something
  // nobody asked for, cannot carry the next request.
  bool stillUsable();
};

// How every connection to the company server is made; fixed at start.
struct UpstreamSettings {
  net::Target target;
  std::optional<net::ProxyTarget> proxy;
  std::string proxyError;  // the proxy settings cannot be used: every connection fails with this
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  // Idle connections across all workers; at most kMaxIdle.
  std::atomic<size_t> idleCount{0};
  static constexpr size_t kMaxIdle = 16;
};

// Idle connections of one worker. Touched on that worker's thread only.
class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamSettings& settings) : settings_(settings) {}
  // A resting connection that can still carry a request, or null.
  std::unique_ptr<UpstreamConn> take();
  // Keeps a connection for the next request, unless enough are kept already.
  void put(std::unique_ptr<UpstreamConn> conn);
  // Closes every idle connection.
  void clear();

 private:
  UpstreamSettings& settings_;
  std::vector<std::unique_ptr<UpstreamConn>> idle_;
};

// Makes a new connection into holder (so that closing the holder's owner
// reaches it while it is being made) and returns it there once usable.
boost::asio::awaitable<Result<void>> connectUpstream(UpstreamSettings& settings,
                                                     std::unique_ptr<UpstreamConn>& holder,
                                                     boost::asio::any_io_executor executor);

}  // namespace kestrune::localui
