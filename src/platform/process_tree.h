// Ending a child process together with everything it started.
#pragma once

namespace kestrune::platform {

// Makes this process the reaper of orphaned descendants, so that a killed
// process group leaves no zombies behind (Linux; no effect elsewhere).
void becomeChildSubreaper();

// Terminates the process and all its descendants and waits until it is gone.
// On Linux the child must lead its own process group; the whole group is killed.
void killProcessTree(int pid);

}  // namespace kestrune::platform
