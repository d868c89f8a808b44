// What one local runtime process may reach on disk: the ruleset that
// confines it and everything it starts, and the private temporary directory
// that replaces the shared one for it.
//
// The rules, and why each place is allowed:
//   read, write, create, remove, rename beneath
//     - the workspace: the task's own files, chosen and granted by the employee;
//     - the per-account state directory: the runtime's home, its task records;
//     - the bytecode cache: Python writes compiled modules there;
//     - the private temporary directory: the system one is shared with every
//       other program of the employee;
//     - /dev/shm: Python's multiprocessing keeps its semaphores there;
//   read and execute beneath
//     - the prepared runtime root: the interpreter, its packages and tools;
//     - /usr, /lib*, /bin, /sbin, /opt: system programs and libraries;
//     - /etc: system configuration (name resolution, certificates, locale);
//     - /run/systemd/resolve: where /etc/resolv.conf points when the resolver
//       of systemd runs, so that names still resolve;
//     - /proc, /sys: the runtime's own process information and the
//       machine's (another process's details stay behind the kernel's
//       tracing checks, which the ruleset tightens);
//   devices: /dev/null, /dev/zero and /dev/tty read and written,
//     /dev/urandom and /dev/random read.
// Everything else on the file system is refused: the rest of the home
// directory, the desktop's data directory outside the state directory, the
// per-user configuration directory, other grants, /tmp, /media, /mnt.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/confinement.h"

namespace kestrune::runtime {

struct SandboxPaths {
  std::filesystem::path workspace;
  std::filesystem::path stateDir;
  std::filesystem::path bytecodeCache;  // empty: none
  std::filesystem::path runtimeRoot;
};

// The rules for these paths and a private temporary directory.
std::vector<platform::ConfinementRule> sandboxRules(const SandboxPaths& paths,
                                                    const std::filesystem::path& tempDir);

class TaskSandbox {
 public:
  // Creates the private temporary directory (mode 0700, in the system's
  // temporary directory) and prepares the ruleset. Fails when confinement is
  // not available or a path cannot be opened; nothing is left behind then.
  static Result<std::shared_ptr<TaskSandbox>> prepare(const SandboxPaths& paths);

  // Removes the private temporary directory with everything in it.
  ~TaskSandbox();
  TaskSandbox(const TaskSandbox&) = delete;
  TaskSandbox& operator=(const TaskSandbox&) = delete;

  const std::filesystem::path& tempDir() const { return tempDir_; }
  const std::shared_ptr<const platform::Confinement>& ruleset() const { return ruleset_; }

  // Points TMPDIR, TEMP and TMP of the environment at the private directory.
  void adjustEnvironment(std::vector<std::string>& env) const;

 private:
  TaskSandbox() = default;
  std::filesystem::path tempDir_;
  std::shared_ptr<const platform::Confinement> ruleset_;
};

}  // namespace kestrune::runtime
