// Ending process trees and reaping the children the desktop adopts.
//
// The desktop is a child subreaper: an orphan anywhere below it is handed to
// it instead of to init. Some of its children belong to code that collects
// their exit status by pid itself (the runtime, the helpers started here, the
// processes Qt and its browser engine start), and reaping one of those would
// steal that status. A child is therefore reaped here only when it is a
// zombie, has not been claimed by our own code, and lies outside the
// desktop's process group: whatever this process forks without changing the
// group (Qt's and the browser engine's processes) keeps the group, while
// everything the desktop adopts comes from below a child that leads a group
// of its own (the runtime, the helpers) or from a new session (Qt's detached
// starts).
#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>

#include "platform/linux/own_children.h"

namespace kestrune::platform {

namespace linux_impl {
namespace {

struct Registry {
  std::mutex mu;
  std::set<pid_t> claimed;
};
// Never destroyed: the reaper thread may still run while statics go away.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  bool nudged = false;
  bool started = false;
};
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

// How often the reaper looks for ended children when nothing nudges it.
constexpr auto kReapInterval = std::chrono::seconds(2);

std::string readSmallFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The children of every thread of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string list = readSmallFile(taskDir + "/" + e->d_name + "/children");
    const char* p = list.c_str();
    char* end = nullptr;
    for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(v));
      p = end;
    }
  }
  ::closedir(dir);
  return out;
}

struct ProcStat {
  char state = 0;
  pid_t pgrp = 0;
};

bool readStat(pid_t pid, ProcStat& st) {
  std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp ...": the name may hold anything, so the
  // fields are counted from its closing parenthesis.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  st.state = state;
  st.pgrp = pgrp;
  return true;
}

void nudgeReaper() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  r.nudged = true;
  r.cv.notify_all();
}

}  // namespace

std::unique_lock<std::mutex> lockOwnChildren() { return std::unique_lock(registry().mu); }

void claimChild(pid_t pid) { registry().claimed.insert(pid); }

void releaseChild(pid_t pid) {
  std::lock_guard lock(registry().mu);
  registry().claimed.erase(pid);
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  std::set<pid_t> seen{root};
  std::deque<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t p = queue.front();
    queue.pop_front();
    for (pid_t c : childrenOf(p)) {
      if (!seen.insert(c).second) continue;
      out.push_back(c);
      queue.push_back(c);
    }
  }
  return out;
}

namespace {

// Stops every descendant of root, walking again until a walk finds none new:
// stopped processes cannot start new ones, so the walks settle, and a process
// forked between two walks is found by the next one.
std::vector<pid_t> stopDescendants(pid_t root) {
  std::vector<pid_t> found;
  std::set<pid_t> seen;
  for (int round = 0; round < 64; ++round) {
    bool fresh = false;
    for (pid_t p : descendants(root)) {
      if (!seen.insert(p).second) continue;
      ::kill(p, SIGSTOP);
      found.push_back(p);
      fresh = true;
    }
    if (!fresh) break;
  }
  return found;
}

}  // namespace

std::vector<pid_t> endTree(pid_t root) {
  if (root <= 0) return {};
  ::kill(-root, SIGSTOP);
  ::kill(root, SIGSTOP);
  std::vector<pid_t> found = stopDescendants(root);
  ::kill(-root, SIGKILL);
  ::kill(root, SIGKILL);
  for (pid_t p : found) ::kill(p, SIGKILL);
  nudgeReaper();
  return found;
}

std::vector<pid_t> endBelow(pid_t root) {
  if (root <= 0) return {};
  std::vector<pid_t> found = stopDescendants(root);
  for (pid_t p : found) ::kill(p, SIGKILL);
  nudgeReaper();
  return found;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace linux_impl

int reapAdoptedChildren() {
  using namespace linux_impl;
  const pid_t ourGroup = ::getpgrp();
  int reaped = 0;
  for (pid_t child : childrenOf(::getpid())) {
    ProcStat st;
    if (!readStat(child, st) || st.state != 'Z' || st.pgrp == ourGroup) continue;
    auto lock = lockOwnChildren();
    if (registry().claimed.contains(child)) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == child)
      ++reaped;
  }
  return reaped;
}

void becomeChildSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  auto& r = linux_impl::reaper();
  {
    std::lock_guard lock(r.mu);
    if (r.started) return;
    r.started = true;
  }
  std::thread([&r] {
    for (;;) {
      reapAdoptedChildren();
      std::unique_lock lock(r.mu);
      r.cv.wait_for(lock, linux_impl::kReapInterval, [&] { return r.nudged; });
      r.nudged = false;
    }
  }).detach();
}

void killProcessTree(int pid) {
  if (pid <= 0) return;
  linux_impl::endTree(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Members of its group handed to us once their parents died.
  for (;;) {
    pid_t r = ::waitpid(-pid, &status, 0);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    break;
  }
}

}  // namespace kestrune::platform
