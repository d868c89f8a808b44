// Design note: a thread's priority on Windows is its own and is not passed to
// the threads it creates; the runtime package's verification workers start at
// normal priority, which is acceptable because the calling thread waits for
// them and they are few.
#include "platform/thread_priority.h"

#include <windows.h>

namespace kestrune::platform {

void lowerThisThreadPriority() {
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace kestrune::platform
