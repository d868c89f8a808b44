#include "localui/upstream_pool.h"

#include <sys/socket.h>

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

void UpstreamConn::close() {
  boost::system::error_code ec;
  socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  connection.abort();
}

bool UpstreamConn::stillUsable() {
  if (!socket().is_open() || buffer.size() != 0) return false;
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<UpstreamConn> UpstreamPool::take() {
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

void UpstreamPool::put(std::unique_ptr<UpstreamConn> conn) {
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
