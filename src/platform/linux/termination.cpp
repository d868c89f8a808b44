#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kestrune::platform {

namespace {

int wakeFd = -1;

// Async-signal-safe: one byte into the pipe. Handlers (unlike blocked masks)
// reset to the default on exec, so children are not affected.
void onSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto n = write(wakeFd, &byte, 1);
  errno = saved;
}

}  // namespace

void handleTerminationRequests(std::function<void()> onRequest) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  wakeFd = fds[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  std::thread([readFd = fds[0], onRequest = std::move(onRequest)] {
    unsigned char byte = 0;
    auto next = [&] {
      for (;;) {
        ssize_t n = read(readFd, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
    };
    if (!next()) return;
    onRequest();
    // The orderly quit normally ends the process; a second request means
    // the person (or the session) does not want to wait for it.
    if (next()) _exit(128 + byte);
  }).detach();
}

}  // namespace kestrune::platform
