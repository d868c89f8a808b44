// Ending a child process together with everything it started.
#pragma once

namespace kestrune::platform {

// Makes this process the reaper of orphaned descendants, and starts reaping
// the children it adopts that way (Linux; no effect elsewhere). Children that
// our own code or Qt waits for keep their exit status: see
// linux/process_tree.cpp for how they are told apart.
void becomeChildSubreaper();

// One pass of that reaping, also run by the background reaper: reaps the
// ended children this process adopted. Returns how many it reaped.
int reapAdoptedChildren();

// Terminates the process and all its descendants and waits until it is gone.
// On Linux the tree is found through the kernel's child lists, so processes
// that left the process group or started a session of their own end too.
void killProcessTree(int pid);

}  // namespace kestrune::platform
