// A child process with pipes on its standard streams whose whole process tree
// can be ended at once.
//
// On Linux the child leads a process group of its own and is a child
// subreaper, so its orphans stay below it; ending the tree stops and kills
// the group and every descendant found through the kernel's child lists.
// On Windows the child gets no console window and runs in a job object of
// its own, which ending the tree terminates ("taskkill /F /T /PID n" where the
// child could not join a job).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::platform {

class Confinement;

struct ChildLaunch {
  std::filesystem::path program;  // run as given; a relative path is taken from workDir
  std::vector<std::string> args;  // arguments after the program name
  std::filesystem::path workDir;  // empty: the current directory
  std::vector<std::string> env;   // exactly the child's environment, NAME=value
  // Linux: the child runs below a holder process (see linux/tree_holder.h),
  // so that when it ends by itself everything it started ends too, whatever
  // group or session it moved to; pid() is then the holder's, and wait()
  // gives the child's own outcome. Windows: the job object already holds
  // the whole tree. For children whose descendants must never outlive them;
  // not for openers whose programs are meant to stay.
  bool endTreeWithChild = false;
  // Applied by the child to itself before exec; the start fails when it
  // cannot be applied. None: the child runs with the desktop's rights.
  std::shared_ptr<const Confinement> confinement;
};

class ChildProcess {
 public:
  // Starts the child with new pipes on standard input, output and error.
  static Result<std::unique_ptr<ChildProcess>> start(const ChildLaunch& launch);

  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;

  // Writes all bytes to the child's standard input.
  virtual Result<void> writeStdin(std::string_view bytes) = 0;
  // Closes our end of standard input; later writes fail. Idempotent.
  virtual void closeStdin() = 0;

  // Blocking reads; 0 at the end of the stream.
  virtual Result<size_t> readStdout(char* buffer, size_t size) = 0;
  virtual Result<size_t> readStderr(char* buffer, size_t size) = 0;
  // Make a blocked or later read return 0, for a descendant that escaped the
  // tree kill (or outlived the child) and keeps the stream open.
  virtual void abandonStdout() = 0;
  virtual void abandonStderr() = 0;

  // Blocks until the child has ended, without reaping it.
  virtual void awaitExit() = 0;

  // Ends the child and every process it started. Does not reap the child;
  // after wait() has returned it does nothing. Safe from any thread.
  virtual void killTree() = 0;

  // Waits for the child to end and reaps it: its exit code, or -1 when it was
  // ended by a signal. After killTree() it also reaps the ended descendants
  // that were handed to this process. Call at most once.
  virtual int wait() = 0;
};

}  // namespace kestrune::platform
