#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace kestrune::platform {

void lowerThisThreadPriority() {
  // On Linux the nice value belongs to the thread (the task), not to the
  // process, and new threads take it from the thread that creates them.
  constexpr int kBackgroundNice = 10;
  int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (current < kBackgroundNice)
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

}  // namespace kestrune::platform
