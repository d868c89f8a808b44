// The holder of a child's process tree: a small process between the desktop
// and the child that is the child subreaper of everything below it, and that
// ends all of it once the child has ended.
//
// A subreaper catches orphans only while it lives. The child itself is one,
// so nothing of its tree escapes while it runs; but when it ends by itself,
// whatever it left (a daemon, a process in a session of its own) is handed
// up to the desktop, out of reach of a tree walk from the ended child. The
// holder outlives the child, so everything the child started, at any depth
// and whatever group or session it moved to, is still below it and ends.
//
// The holder is this executable started again (through /proc/self/exe) with
// holder arguments: a constructor that runs before main() recognises them,
// so the holder carries none of the parent's memory and no code of main().
#pragma once

#include <string>
#include <vector>

namespace kestrune::platform::linux_impl {

// The holder reports the child's failed exec (an errno value) on this
// descriptor, which it gets without close-on-exec.
inline constexpr int kTreeHolderReportFd = 3;

// The first thing the holder writes there, so that the parent knows that the
// holder (and not the child itself) runs under the pid it started. Then, in
// either order: the child's pid (a positive number) and, when the child
// could not be started, kTreeHolderFailed - errno.
inline constexpr int kTreeHolderRunning = -1;
inline constexpr int kTreeHolderFailed = -1000;

// The arguments that start the holder for a child command line (program
// first, then its arguments).
std::vector<std::string> treeHolderArguments(const std::vector<std::string>& command);

}  // namespace kestrune::platform::linux_impl
