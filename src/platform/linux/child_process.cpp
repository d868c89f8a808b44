#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kestrune::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<size_t> readSome(int fd, char* buffer, size_t size, const char* what) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail(systemError(what, errno));
  }
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int in, int out, int err, int wakeRead, int wakeWrite)
      : pid_(pid), in_(in), out_(out), err_(err), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

  ~LinuxChild() override {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
  }

  int pid() const override { return pid_; }

  Result<void> writeStdin(std::string_view bytes) override {
    std::lock_guard lock(inMu_);
    if (in_ < 0) return fail("write |1: file already closed");
    while (!bytes.empty()) {
      // Standard input is a socket so that a vanished reader is an EPIPE
      // result here instead of a SIGPIPE for the whole desktop.
      ssize_t n = ::send(in_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("write |1", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void closeStdin() override {
    std::lock_guard lock(inMu_);
    closeFd(in_);
  }

  Result<size_t> readStdout(char* buffer, size_t size) override {
    return readSome(out_, buffer, size, "read |0");
  }

  Result<size_t> readStderr(char* buffer, size_t size) override {
    pollfd fds[2] = {{err_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    for (;;) {
      if (abandoned_.load()) return size_t{0};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("poll |2", errno));
      }
      if (fds[1].revents) return size_t{0};
      if (fds[0].revents) return readSome(err_, buffer, size, "read |2");
    }
  }

  void abandonStderr() override {
    abandoned_.store(true);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &b, 1);
  }

  void killTree() override {
    std::lock_guard lock(reapMu_);
    if (reaped_) return;  // the pid may belong to someone else by now
    killed_ = true;
    // The child leads its own group, so the group id equals its pid.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  int wait() override {
    // Wait without reaping first, so that a concurrent killTree() can still
    // signal the group while the pid is certainly ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    bool killed = false;
    {
      std::lock_guard lock(reapMu_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      killed = killed_;
    }
    // Descendants handed to us (as subreaper) when their parents died are
    // still in the child's group; after a kill they are dying and are reaped
    // here so that none is left as a zombie.
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-pid_, &st, killed ? 0 : WNOHANG);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

 private:
  pid_t pid_;
  std::mutex inMu_;
  int in_, out_, err_, wakeRead_, wakeWrite_;
  std::atomic<bool> abandoned_{false};
  std::mutex reapMu_;
  bool reaped_ = false;
  bool killed_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildLaunch& launch) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err, wake}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    int e = errno;
    cleanup();
    return fail(systemError("pipe", e));
  }
  // The child only reads its input; shutting the other direction makes a
  // write to its standard input fail as it would on a pipe.
  ::shutdown(in[0], SHUT_WR);
  ::shutdown(in[1], SHUT_RD);
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fail(systemError("pipe", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!launch.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK);

  std::vector<std::string> argStore;
  argStore.push_back(launch.program.string());
  for (const auto& a : launch.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(launch.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argStore[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail(Error(errnoText(rc)).wrap("fork/exec " + launch.program.string()));
  }
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  std::unique_ptr<ChildProcess> child =
      std::make_unique<LinuxChild>(pid, in[1], out[0], err[0], wake[0], wake[1]);
  return child;
}

}  // namespace kestrune::platform
