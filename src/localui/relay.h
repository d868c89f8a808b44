// Moving message bodies and tunnelled bytes between the page's connection
// and the company server's, through one fixed buffer per session (or,
// socket to socket, through a pipe). Internal to the local UI server.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace kestrune::localui {

enum class RelayResult {
  done,
  readFailed,   // the source ended or failed first
  writeFailed,  // the destination failed
};

class Relay {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // stopped is the owning session's flag: a relay in progress ends with it.
  explicit Relay(const bool& stopped) : stopped_(stopped) {}
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The fixed buffer, made on first use.
  char* buffer() {
    if (!buffer_) buffer_.reset(new char[kBufferSize]);
    return buffer_.get();
  }

  // Copies exactly `remaining` body bytes from one side to the other,
  // starting with those already read into `leftover`. Length-delimited
  // bodies need no parsing on the way: the bytes are the body.
  template <class From, class To>
  boost::asio::awaitable<RelayResult> copyExact(From& from, boost::beast::flat_buffer& leftover,
                                                To& to, std::uint64_t remaining);

  // copyExact for plain sockets on both sides, with the same results; the
  // bytes move through a pipe and never through user memory.
  boost::asio::awaitable<RelayResult> spliceExact(boost::asio::ip::tcp::socket& from,
                                                  boost::asio::ip::tcp::socket& to,
                                                  std::uint64_t remaining);

 private:
  // Short bodies are not worth the extra calls of a pipe.
  static constexpr std::uint64_t kSpliceThreshold = 256 * 1024;
  const bool& stopped_;
  std::unique_ptr<char[]> buffer_;
  int pipe_[2] = {-1, -1};
};

template <class From, class To>
boost::asio::awaitable<RelayResult> Relay::copyExact(From& from,
                                                     boost::beast::flat_buffer& leftover, To& to,
                                                     std::uint64_t remaining) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  if (leftover.size() && remaining) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(leftover.size(), remaining));
    auto [ec, w] = co_await asio::async_write(to, asio::buffer(leftover.data().data(), n), tuple);
    leftover.consume(n);
    if (ec) co_return RelayResult::writeFailed;
    remaining -= n;
  }
  if constexpr (std::is_same_v<From, asio::ip::tcp::socket> &&
                std::is_same_v<To, asio::ip::tcp::socket>) {
    if (remaining >= kSpliceThreshold) co_return co_await spliceExact(from, to, remaining);
  }
  char* buf = buffer();
  while (remaining) {
    auto [rec, n] = co_await from.async_read_some(
        asio::buffer(buf, static_cast<size_t>(std::min<std::uint64_t>(remaining, kBufferSize))),
        tuple);
    if (n) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), tuple);
      if (wec) co_return RelayResult::writeFailed;
      remaining -= n;
    }
    if (rec && remaining) co_return RelayResult::readFailed;
  }
  co_return RelayResult::done;
}

// Passes bytes both ways between the page and the company server after a
// protocol switch, starting with what each side has already sent. Each
// direction copies until its source ends, then closeBoth() ends the other.
template <class Upstream, class CloseBoth>
boost::asio::awaitable<void> tunnel(boost::asio::ip::tcp::socket& client,
                                    boost::beast::flat_buffer& fromClient, Upstream& upstream,
                                    boost::beast::flat_buffer& fromUpstream, CloseBoth closeBoth) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto copy = [&](auto& from, boost::beast::flat_buffer& leftover,
                  auto& to) -> asio::awaitable<void> {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (leftover.size()) {
        auto [ec, n] = co_await asio::async_write(to, leftover.data(), tuple);
        leftover.consume(leftover.size());
        if (ec) break;
      }
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
      if (n) {
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple);
        if (wec) break;
      }
      if (rec) break;
    }
    closeBoth();
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(client, fromClient, upstream) && copy(upstream, fromUpstream, client));
}

}  // namespace kestrune::localui
