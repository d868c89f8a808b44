// Linux-only helpers shared by the child-process code: which children our own
// code waits for, and ending a whole process tree.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace kestrune::platform::linux_impl {

// Children whose exit status some code of ours collects by pid. The reaper of
// adopted children leaves them alone. Start such a child while holding this
// lock and claim it before letting go, so the reaper never sees it unclaimed.
std::unique_lock<std::mutex> lockOwnChildren();
void claimChild(pid_t pid);  // with the lock held
// After the child has been reaped (takes the lock).
void releaseChild(pid_t pid);

// Every process below root, found through the kernel's child lists
// (/proc/<pid>/task/<tid>/children), nearest first.
std::vector<pid_t> descendants(pid_t root);

// Stops root, its process group and every descendant (repeating the walk
// until it finds no new process, so none can fork away meanwhile), then kills
// them all. Returns the descendants that were signalled. Root is not reaped.
std::vector<pid_t> endTree(pid_t root);

// Stops and kills every descendant of root the same way, but leaves root
// itself alone (a holder that ends by itself once its child is gone).
// Returns the descendants that were signalled.
std::vector<pid_t> endBelow(pid_t root);

// Opens a pidfd for the process, or -1 where the kernel has none.
int openPidfd(pid_t pid);

}  // namespace kestrune::platform::linux_impl
