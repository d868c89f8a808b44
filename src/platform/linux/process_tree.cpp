#include "platform/process_tree.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kestrune::platform {

void becomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void killProcessTree(int pid) {
  if (pid <= 0) return;
  // The child leads its own group, so the group id equals its pid.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Descendants in the group were re-parented to us (we are their subreaper)
  // once the leader died; reap them so that none is left as a zombie.
  for (;;) {
    pid_t r = ::waitpid(-pid, &status, 0);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    break;
  }
}

}  // namespace kestrune::platform
