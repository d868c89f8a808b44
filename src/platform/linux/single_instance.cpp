#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/sha256.h"

namespace kestrune::platform {

namespace {

constexpr std::size_t kMaxRequest = 256;
// How long a connected peer may take to send its request.
constexpr int kRequestWaitMs = 2000;

// "\0kestrune-<digest of the data directory>": the same directory named
// through a link or with a trailing slash is the same desktop.
sockaddr_un socketAddress(const std::filesystem::path& dataDir, socklen_t& length) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(dataDir, ec);
  if (ec) canonical = std::filesystem::absolute(dataDir, ec).lexically_normal();
  Sha256 hash;
  hash.update(canonical.native());
  std::string name = "kestrune-" + hash.finishHex().substr(0, 40);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Waits up to ms for fd to become readable; false on timeout or error.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// One line (without its newline), at most kMaxRequest bytes, within ms.
std::optional<std::string> readLine(int fd, int ms) {
  std::string line;
  char buffer[64];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (line.size() <= kMaxRequest) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !waitReadable(fd, static_cast<int>(left))) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class LinuxInstanceLock : public InstanceLock {
 public:
  LinuxInstanceLock(int lockFd, int listenFd) : lockFd_(lockFd), listenFd_(listenFd) {}
  ~LinuxInstanceLock() override {
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accepting thread
    if (server_.joinable()) server_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(lockFd_);
  }

  void serve(std::function<void(std::string_view)> onRequest) override {
    if (listenFd_ < 0 || server_.joinable()) return;
    server_ = std::thread([this, onRequest = std::move(onRequest)] {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down
        }
        if (peerIsThisUser(fd)) {
          if (auto request = readLine(fd, kRequestWaitMs)) {
            onRequest(*request);
            sendAll(fd, "ok\n");
          }
        }
        ::close(fd);
      }
    });
  }

 private:
  int lockFd_;
  int listenFd_;
  std::thread server_;
};

}  // namespace

Result<InstanceClaim> claimInstance(const std::filesystem::path& dataDir) {
  std::error_code ec;
  // A directory made here is private; one that exists keeps its mode (it
  // may be a directory the person shares on purpose): the lock file is
  // private either way.
  bool existed = std::filesystem::exists(dataDir, ec);
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return fail(Error("create data directory: " + ec.message()));
  if (!existed && ::chmod(dataDir.c_str(), 0700) != 0)
    return fail(systemError("restrict data directory", errno));
  std::filesystem::path lockPath = dataDir / "kestrune.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return fail(systemError("open instance lock", errno));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) return InstanceClaim{};
    return fail(systemError("take instance lock", err));
  }
  // The holder's process id, for a person looking at the directory.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd, 0) == 0) [[maybe_unused]]
    auto n = ::pwrite(lockFd, pid.data(), pid.size(), 0);

  // Listening starts now, so that a start racing this one finds the socket;
  // serve() answers what queued up meanwhile.
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_un address = socketAddress(dataDir, length);
  if (listenFd >= 0 && (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                        ::listen(listenFd, 8) != 0)) {
    // Another user's process holding the name cannot take our lock; this
    // desktop runs, but later starts cannot reach it.
    ::close(listenFd);
    listenFd = -1;
  }
  return InstanceClaim{std::make_unique<LinuxInstanceLock>(lockFd, listenFd)};
}

Result<bool> askRunningInstance(const std::filesystem::path& dataDir, std::string_view request,
                                std::chrono::milliseconds timeout) {
  socklen_t length = 0;
  sockaddr_un address = socketAddress(dataDir, length);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  // The holder may have taken the lock a moment ago and not be listening yet.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(systemError("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(systemError("connect to the running desktop", err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!peerIsThisUser(fd)) return fail("the running desktop's socket belongs to another user");
  std::string line(request);
  line += "\n";
  if (!sendAll(fd, line)) return fail(systemError("send to the running desktop", errno));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto reply = readLine(fd, static_cast<int>(std::max<std::int64_t>(left.count(), 100)));
  return reply && *reply == "ok";
}

}  // namespace kestrune::platform
