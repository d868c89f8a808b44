#include "localui/upstream_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace kestrune::localui {

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 30s;
constexpr auto kTlsHandshakeLimit = 10s;
constexpr auto kIdleLimit = 90s;

}  // namespace

UpstreamConn::UpstreamConn(boost::asio::any_io_executor executor)
    : connection(std::move(executor)) {
  buffer.reserve(64 * 1024);
}

UpstreamConn::~UpstreamConn() {
  if (lease) --*lease;
}

void UpstreamConn::close() { connection.abort(); }

bool UpstreamConn::stillUsable() {
  if (!socket().is_open() || buffer.size() != 0) return false;
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct UpstreamPool::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::asio::steady_timer wake;  // never expires: cancelled to wake the waiter
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point until;
  std::unique_ptr<UpstreamConn> conn;
  bool done = false;
};

UpstreamPool::UpstreamPool(UpstreamSettings& settings, boost::asio::any_io_executor executor)
    : settings_(settings), waitTimer_(std::move(executor)) {}

void UpstreamPool::lend(UpstreamConn& conn) {
  if (conn.lease) return;
  ++*carrying_;
  conn.lease = carrying_;
}

std::unique_ptr<UpstreamConn> UpstreamPool::takeResting() {
  while (!idle_.empty()) {
    auto candidate = std::move(idle_.back());
    idle_.pop_back();
    settings_.idleCount--;
    const auto idleFor = std::chrono::steady_clock::now() - candidate->idleSince;
    // A connection that rested a while may have been closed by the far end
    // meanwhile; one just put back is taken as it is (a failure on it is
    // retried for requests that can be sent again).
    if (idleFor < kIdleLimit && (idleFor < 1s || candidate->stillUsable())) return candidate;
    candidate->close();
  }
  return nullptr;
}

boost::asio::awaitable<std::unique_ptr<UpstreamConn>> UpstreamPool::acquire() {
  if (auto resting = takeResting()) {
    lend(*resting);
    co_return resting;
  }
  // Nothing will be handed back, or not soon enough to wait for.
  const auto now = std::chrono::steady_clock::now();
  if (*carrying_ == 0 || now - lastReturn_ >= kWaitForReturn) co_return nullptr;
  auto waiter = std::make_shared<Waiter>(waitTimer_.get_executor());
  waiter->since = now;
  waiter->until = now + kWaitForReturn;
  waiters_.push_back(waiter);
  armWaits();
  co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  waiter->done = true;
  co_return std::move(waiter->conn);
}

void UpstreamPool::armWaits() {
  if (waitArmed_ || waiters_.empty()) return;
  waitArmed_ = true;
  const Waiter& first = *waiters_.front();
  waitTimer_.expires_at(
      std::max(first.until, std::min(first.since + kLongestWait, lastReturn_ + kWaitForReturn)));
  waitTimer_.async_wait([this](boost::system::error_code ec) {
    waitArmed_ = false;
    if (ec) return;
    endWaits(false);
    armWaits();
  });
}

void UpstreamPool::endWaits(bool all) {
  const auto now = std::chrono::steady_clock::now();
  // While connections keep coming back, the queue is moving: a request
  // behind many others would only add a connection that the next return
  // makes needless, so it keeps its place up to kLongestWait.
  const bool moving = now - lastReturn_ < kWaitForReturn;
  auto givesUp = [&](const Waiter& w) {
    return w.until <= now && (!moving || w.since + kLongestWait <= now);
  };
  while (!waiters_.empty() && (all || givesUp(*waiters_.front()))) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->done = true;
    waiter->wake.cancel();
  }
}

void UpstreamPool::put(std::unique_ptr<UpstreamConn> conn) {
  lastReturn_ = std::chrono::steady_clock::now();
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter->done) continue;
    // Still carrying requests: the lease goes with it.
    waiter->conn = std::move(conn);
    waiter->done = true;
    waiter->wake.cancel();
    return;
  }
  if (conn->lease) {
    --*conn->lease;
    conn->lease.reset();
  }
  if (settings_.idleCount++ < UpstreamSettings::kMaxIdle) {
    conn->idleSince = std::chrono::steady_clock::now();
    idle_.push_back(std::move(conn));
    return;
  }
  settings_.idleCount--;
  conn->close();
}

void UpstreamPool::clear() {
  for (auto& conn : idle_) conn->close();
  settings_.idleCount -= idle_.size();
  idle_.clear();
  endWaits(true);
  waitTimer_.cancel();
}

boost::asio::awaitable<Result<void>> connectUpstream(UpstreamSettings& settings,
                                                     std::unique_ptr<UpstreamConn>& holder,
                                                     boost::asio::any_io_executor executor) {
  if (!settings.proxyError.empty()) co_return fail(settings.proxyError);
  holder = std::make_unique<UpstreamConn>(std::move(executor));
  net::EstablishLimits limits;
  limits.connect = kConnectLimit;
  limits.handshake = kTlsHandshakeLimit;
  UpstreamConn* conn = holder.get();
  auto established = co_await net::establish(conn->connection, &settings.tls, settings.target,
                                             settings.proxy, limits);
  if (!established) co_return established;
  co_return Result<void>{};
}

}  // namespace kestrune::localui
