// Connections from the API proxy to the company server: made through the
// shared client stack of src/net (proxy choice, CONNECT, TLS), kept idle
// per worker for the next request, and given up when the far end drops
// them. Internal to the local UI server.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <deque>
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
  ~UpstreamConn();
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;
  net::Connection connection;
  boost::beast::flat_buffer buffer;  // read but not yet passed on
  std::chrono::steady_clock::time_point idleSince;
  // While the connection carries a request: its worker's count of such
  // connections, which it leaves when it rests or goes away.
  std::shared_ptr<std::size_t> lease;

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
//
// At most 16 connections rest across the workers, so under a steady load of
// more requests at once than that, each would open a connection and close
// it again afterwards. A request that finds none resting therefore waits
// briefly for one that another request of this worker hands back, when
// connections have been coming back within that time, and opens a new one
// only when none comes. Otherwise (a first burst, slow answers) it opens
// one at once. Once waiting, it keeps its place past that short wait while
// connections keep coming back to the requests ahead of it (up to
// kLongestWait): under many requests at once the queue is long but moving,
// and a connection opened for it would be closed again after one answer.
class UpstreamPool {
 public:
  // How long a request waits for a connection handed back before opening one.
  static constexpr std::chrono::milliseconds kWaitForReturn{3};
  // How long a request waits at most while connections keep coming back.
  static constexpr std::chrono::milliseconds kLongestWait{100};

  UpstreamPool(UpstreamSettings& settings, boost::asio::any_io_executor executor);
  // A connection for the next request, already counted as carrying one:
  // resting, or handed back by another request within kWaitForReturn while
  // some are carrying requests; null when a new one must be made.
  boost::asio::awaitable<std::unique_ptr<UpstreamConn>> acquire();
  // Counts a new connection as carrying a request.
  void lend(UpstreamConn& conn);
  // Gives the connection to a waiting request, or keeps it for the next
  // one unless enough are kept already.
  void put(std::unique_ptr<UpstreamConn> conn);
  // Closes every idle connection and sends the waiting requests on.
  void clear();

 private:
  struct Waiter;
  std::unique_ptr<UpstreamConn> takeResting();
  void armWaits();
  void endWaits(bool all);

  UpstreamSettings& settings_;
  std::vector<std::unique_ptr<UpstreamConn>> idle_;
  std::shared_ptr<std::size_t> carrying_ = std::make_shared<std::size_t>(0);
  std::deque<std::shared_ptr<Waiter>> waiters_;
  boost::asio::steady_timer waitTimer_;
  bool waitArmed_ = false;
  std::chrono::steady_clock::time_point lastReturn_;  // of a connection by a request
};

// Makes a new connection into holder (so that closing the holder's owner
// reaches it while it is being made) and returns it there once usable.
boost::asio::awaitable<Result<void>> connectUpstream(UpstreamSettings& settings,
                                                     std::unique_ptr<UpstreamConn>& holder,
                                                     boost::asio::any_io_executor executor);

}  // namespace kestrune::localui
