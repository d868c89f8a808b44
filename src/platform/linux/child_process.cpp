#include "platform/child_process.h"

#include "platform/confinement.h"
#include "platform/linux/own_children.h"
#include "platform/linux/tree_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// A pipe whose read end wakes a poll() for good once written to.
struct Wake {
  int read = -1, write = -1;
  std::atomic<bool> set{false};
  void signal() {
    set.store(true);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(write, &b, 1);
  }
  void close() {
    closeFd(read);
    closeFd(write);
  }
};

// Reads from fd unless the wake was signalled first; 0 then.
Result<size_t> readUnlessWoken(int fd, Wake& wake, char* buffer, size_t size, const char* what) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.read, POLLIN, 0}};
  for (;;) {
    if (wake.set.load()) return size_t{0};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(what, errno));
    }
    if (fds[1].revents) return size_t{0};
    if (fds[0].revents) return readSome(fd, buffer, size, what);
  }
}

class LinuxChild final : public ChildProcess {
 public:
  // pid is what this process waits for: the child, or the holder above it
  // (holder true), whose child is childPid.
  LinuxChild(pid_t pid, bool holder, pid_t childPid, int pidfd, int in, int out, int err,
             Wake* wakes)
      : pid_(pid),
        holder_(holder),
        childPid_(holder ? childPid : pid),
        pidfd_(pidfd),
        in_(in),
        out_(out),
        err_(err) {
    for (int i = 0; i < 3; ++i) {
      wakes_[i].read = wakes[i].read;
      wakes_[i].write = wakes[i].write;
    }
  }

  ~LinuxChild() override {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    closeFd(pidfd_);
    for (auto& w : wakes_) w.close();
  }

  int pid() const override { return childPid_; }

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
    return readUnlessWoken(out_, wakes_[kOut], buffer, size, "read |0");
  }
  Result<size_t> readStderr(char* buffer, size_t size) override {
    return readUnlessWoken(err_, wakes_[kErr], buffer, size, "read |2");
  }
  void abandonStdout() override { wakes_[kOut].signal(); }
  void abandonStderr() override { wakes_[kErr].signal(); }

  void awaitExit() override {
    if (pidfd_ >= 0) {
      // Readable once the child has ended, reaped or not.
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wakes_[kExit].read, POLLIN, 0}};
      while (!wakes_[kExit].set.load()) {
        int r = ::poll(fds, 2, -1);
        if (r > 0 || (r < 0 && errno != EINTR)) return;
      }
      return;
    }
    // Without pidfds: wait without reaping, so the pid stays ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }

  void killTree() override {
    std::lock_guard lock(reapMu_);
    if (reaped_) return;  // the pid may belong to someone else by now
    killed_ = true;
    // A holder ends by itself once the child below it has gone, with the
    // child's outcome as its own; everything below it is the tree.
    if (holder_)
      linux_impl::endBelow(pid_);
    else
      linux_impl::endTree(pid_);
  }

  int wait() override {
    // Wait without reaping first, so that a concurrent killTree() can still
    // signal the tree while the pid is certainly ours.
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
    linux_impl::releaseChild(pid_);
    wakes_[kExit].signal();  // an awaitExit() still waiting returns now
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
  static constexpr int kOut = 0, kErr = 1, kExit = 2;
  pid_t pid_;
  bool holder_;
  pid_t childPid_;
  int pidfd_;
  std::mutex inMu_;
  int in_, out_, err_;
  Wake wakes_[3];
  std::mutex reapMu_;
  bool reaped_ = false;
  bool killed_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildLaunch& launch) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int wake[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto cleanup = [&] {
    for (int* p : {in, out, err, wake[0], wake[1], wake[2]}) {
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
      ::pipe2(wake[0], O_CLOEXEC) != 0 || ::pipe2(wake[1], O_CLOEXEC) != 0 ||
      ::pipe2(wake[2], O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fail(systemError("pipe", e));
  }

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
  std::string workDir = launch.workDir.string();
  std::vector<std::string> holderStore;
  std::vector<char*> holderArgv;
  if (launch.endTreeWithChild) {
    holderStore = linux_impl::treeHolderArguments(argStore);
    for (auto& a : holderStore) holderArgv.push_back(a.data());
    holderArgv.push_back(nullptr);
  }
  const Confinement* confinement = launch.confinement.get();

  // The child reports a failed exec through this pipe; it closes unused on success.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fail(systemError("pipe", e));
  }
  sigset_t all, previous;
  sigfillset(&all);
  // Claimed before the reaper of adopted children can see it; signals stay
  // blocked across the fork so no handler of ours runs in the child.
  auto claim = linux_impl::lockOwnChildren();
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    auto die = [&](int e) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // Orphans of the child stay below it instead of escaping to us, so its
    // whole tree can be found while it runs.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // dup2 onto itself would keep close-on-exec: clear the flag instead.
    auto place = [](int fd, int target) {
      return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    };
    if (place(in[0], 0) < 0 || place(out[1], 1) < 0 || place(err[1], 2) < 0) die(errno);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) die(errno);
    if (confinement) {
      if (int e = confinement->applyToSelf(); e != 0) die(e);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (!holderArgv.empty() && place(report[1], linux_impl::kTreeHolderReportFd) >= 0) {
      ::execve("/proc/self/exe", holderArgv.data(), envp.data());
      // Without the holder the child still runs, with the tree kill of a
      // running child only.
      if (report[1] != linux_impl::kTreeHolderReportFd) ::close(linux_impl::kTreeHolderReportFd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    die(errno);
  }
  int forkErr = errno;
  if (pid > 0) linux_impl::claimChild(pid);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  claim.unlock();
  closeFd(report[1]);
  if (pid < 0) {
    closeFd(report[0]);
    cleanup();
    return fail(systemError("fork/exec " + launch.program.string(), forkErr));
  }
  int execErr = 0;
  bool holder = false;
  pid_t childPid = pid;
  auto readInt = [&](int& value) {
    ssize_t n;
    while ((n = ::read(report[0], &value, sizeof value)) < 0 && errno == EINTR) {
    }
    return n;
  };
  ssize_t got = readInt(execErr);
  if (got > 0 && execErr == linux_impl::kTreeHolderRunning) {
    // The holder runs: the child's pid and a failure to start it may follow,
    // in either order, until the child's exec closes the last copy.
    holder = true;
    got = 0;
    execErr = 0;
    for (int value = 0; readInt(value) > 0;) {
      if (value > 0) {
        childPid = value;
      } else if (value <= linux_impl::kTreeHolderFailed) {
        execErr = linux_impl::kTreeHolderFailed - value;
        got = 1;
      }
    }
  }
  closeFd(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    linux_impl::releaseChild(pid);
    cleanup();
    return fail(Error(errnoText(execErr)).wrap("fork/exec " + launch.program.string()));
  }
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  Wake wakes[3];
  for (int i = 0; i < 3; ++i) {
    wakes[i].read = wake[i][0];
    wakes[i].write = wake[i][1];
  }
  std::unique_ptr<ChildProcess> child = std::make_unique<LinuxChild>(
      pid, holder, childPid, linux_impl::openPidfd(pid), in[1], out[0], err[0], wakes);
  return child;
}

}  // namespace kestrune::platform
