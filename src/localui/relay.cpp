/*
 * Moves a body of known length from one socket to another through a kernel pipe, without copying
 * it into user memory. The pipe is made on the first transfer and kept for later ones, so it has
 * to be empty whenever a transfer ends. Each pass fills the pipe from the source, drains it to the
 * destination, and suspends the coroutine only when neither step moved a byte.
 */
#include "localui/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::localui {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kPipeSize = 1 << 20;
}  // namespace

Relay::~Relay() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

asio::awaitable<RelayResult> Relay::spliceExact(tcp::socket& from, tcp::socket& to,
                                                std::uint64_t remaining) {
  if (pipe_[0] < 0) {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      co_return RelayResult::readFailed;
    }
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only costs more calls
  }
  boost::system::error_code ec;
  // SPLICE_F_NONBLOCK covers only the pipe end; without this a splice on an idle socket could
  // block the whole thread.
  from.native_non_blocking(true, ec);
  if (ec) co_return RelayResult::readFailed;
  to.native_non_blocking(true, ec);
  if (ec) co_return RelayResult::writeFailed;
  // Bytes left in the pipe after a failure belong to no later body.
  struct DropUnlessEmpty {
    // Points at pipe_ itself, so the -1 written here makes the next call open a new pipe.
    int* fds;
    size_t* inPipe;
    ~DropUnlessEmpty() {
      if (*inPipe == 0) return;
      for (int i = 0; i < 2; ++i) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  };
  size_t inPipe = 0;
  DropUnlessEmpty drop{pipe_, &inPipe};
  const int in = from.native_handle();
  const int out = to.native_handle();
  bool readFailed = false;
  // remaining counts bytes not yet taken from the source, inPipe those taken but not delivered:
  // with 3 MiB to go, a first splice of 1 MiB leaves 2 MiB and 1 MiB.
  while ((remaining && !readFailed) || inPipe) {
    bool progressed = false;
    if (remaining && !readFailed) {
      ssize_t n = ::splice(in, nullptr, pipe_[1], nullptr,
                           static_cast<size_t>(std::min<std::uint64_t>(remaining, kPipeSize)),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        remaining -= static_cast<std::uint64_t>(n);
        inPipe += static_cast<size_t>(n);
        progressed = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        readFailed = true;  // what did arrive still goes out first
      }
    }
    if (inPipe) {
      ssize_t n =
          ::splice(pipe_[0], nullptr, out, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= static_cast<size_t>(n);
        progressed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        co_return RelayResult::writeFailed;
      }
    }
    if (stopped_) co_return RelayResult::writeFailed;
    if (progressed) continue;
    // Stuck: wait for whichever side holds things up.
    if (inPipe) {
      auto [wec] = co_await to.async_wait(tcp::socket::wait_write, tuple);
      // The session may have stopped while this coroutine was suspended.
      if (wec || stopped_) co_return RelayResult::writeFailed;
    } else {
      auto [rec] = co_await from.async_wait(tcp::socket::wait_read, tuple);
      if (rec || stopped_) co_return RelayResult::readFailed;
    }
  }
  co_return remaining ? RelayResult::readFailed : RelayResult::done;
}

}  // namespace kestrune::localui
