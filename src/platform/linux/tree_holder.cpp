#include "platform/linux/tree_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/own_children.h"

namespace kestrune::platform::linux_impl {

namespace {

constexpr const char* kHolderName = "kestrune-tree-holder";
// Long and odd enough that no command line of a person has it.
constexpr const char* kHolderMarker = "--kestrune-tree-holder-2f6c9e1a";
// How long the holder goes on ending the rest of the tree after the child
// ended: processes that fork as fast as they are killed get this long.
constexpr int kEndRounds = 5000;

void reportAndExit(int error) {
  int failed = kTreeHolderFailed - error;
  [[maybe_unused]] ssize_t n = ::write(kTreeHolderReportFd, &failed, sizeof failed);
  ::_exit(127);
}

void reapEnded() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// Ends every process below the holder: stops them all (walking again until
// no new one turns up, so none forks away meanwhile), kills them and reaps
// what is handed to the holder, until nothing is left.
void endEverythingBelow() {
  const pid_t self = ::getpid();
  for (int round = 0; round < kEndRounds; ++round) {
    reapEnded();
    std::vector<pid_t> below = descendants(self);
    if (below.empty()) {
      int status = 0;
      if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) return;
      ::usleep(1000);
      continue;
    }
    endBelow(self);
    ::usleep(1000);
  }
}

[[noreturn]] void runHolder(std::vector<std::string> commandStore, char** envp) {
  std::vector<char*> command;
  for (auto& a : commandStore) command.push_back(a.data());
  command.push_back(nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::fcntl(kTreeHolderReportFd, F_SETFD, FD_CLOEXEC);
  int running = kTreeHolderRunning;
  [[maybe_unused]] ssize_t n = ::write(kTreeHolderReportFd, &running, sizeof running);
  pid_t child = ::fork();
  if (child < 0) reportAndExit(errno);
  if (child == 0) {
    ::execve(command[0], command.data(), envp);
    reportAndExit(errno);
  }
  int childPid = child;
  n = ::write(kTreeHolderReportFd, &childPid, sizeof childPid);
  ::close(kTreeHolderReportFd);
  // The holder keeps none of the child's streams open: their ends are the
  // child's and its descendants' alone.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0)
      ::dup2(null, fd);
    else
      ::close(fd);
  }
  if (null > 2) ::close(null);

  int status = 0;
  for (;;) {
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      status = 0;
      break;
    }
  }
  endEverythingBelow();
  // The desktop sees the child's own outcome.
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

// glibc hands the program's arguments to constructors as well.
__attribute__((constructor(101))) void holdTreeWhenAsked(int argc, char** argv, char** envp) {
  if (argc < 3 || !argv || !argv[1] || std::strcmp(argv[1], kHolderMarker) != 0) return;
  std::vector<std::string> command(argv + 2, argv + argc);
  // The holder's command line shows its name only, so that whoever looks
  // for the child by its command line finds the child alone.
  char* first = argv[1];
  char* last = argv[argc - 1] + std::strlen(argv[argc - 1]);
  std::memset(first, 0, static_cast<size_t>(last - first));
  runHolder(std::move(command), envp);
}

}  // namespace

std::vector<std::string> treeHolderArguments(const std::vector<std::string>& command) {
  std::vector<std::string> out{kHolderName, kHolderMarker};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace kestrune::platform::linux_impl
