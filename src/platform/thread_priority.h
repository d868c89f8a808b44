// Scheduling priority of the calling thread.
#pragma once

namespace kestrune::platform {

// Lowers the calling thread's scheduling priority for work that nobody waits
// for, so that it yields the processor to the interface. Threads it starts
// afterwards inherit the lower priority (Linux: nice 10 for this thread only;
// Windows: below normal). Failure is ignored: the work only runs sooner.
void lowerThisThreadPriority();

}  // namespace kestrune::platform
