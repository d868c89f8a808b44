// Kernel confinement of what a child process and everything it starts may
// reach on disk.
//
// A ruleset is prepared in the parent (opening every allowed path) and
// applied by the child itself between fork and exec, so it binds the child
// and all its descendants and cannot be lifted by them. Only file-system
// access is confined; network access stays as it was.
//
// On Linux this is Landlock: every file-system right of the highest ABI the
// kernel offers is handled, so a right the rules do not grant is refused.
// On Windows nothing is available yet (an AppContainer or a restricted token
// is the later design) and confinementSupport() says so.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::platform {

enum class ConfinedAccess {
  // Read files, list directories and execute programs beneath the path.
  ReadExecute,
  // Read, write, truncate, create, remove and rename beneath the path (no
  // execution, no device nodes). On a device file: read, write and its ioctls.
  ReadWrite,
};

struct ConfinementRule {
  std::filesystem::path path;
  ConfinedAccess access = ConfinedAccess::ReadExecute;
  // A missing optional path is skipped; a missing required one fails prepare().
  bool required = true;
};

struct ConfinementSupport {
  bool available = false;
  int abi = 0;         // the kernel's Landlock ABI version (0 when none)
  std::string reason;  // why it is not available, for the log
};

// What this computer offers; asked of the kernel once per process.
ConfinementSupport confinementSupport();

// For tests: behave as on a kernel without confinement (true) or as the
// kernel says again (false).
void simulateConfinementUnavailable(bool unavailable);

class Confinement {
 public:
  // Builds a ruleset that allows exactly the given rules and nothing else on
  // the file system. Fails when confinement is not available, or a required
  // path cannot be opened.
  static Result<std::shared_ptr<const Confinement>> prepare(
      const std::vector<ConfinementRule>& rules);

  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  int abi() const { return abi_; }

  // Restricts the calling process for good. Only async-signal-safe calls, so
  // a forked child may call it before exec. 0 on success, else an errno value.
  int applyToSelf() const noexcept;

 private:
  Confinement(int fd, int abi) : fd_(fd), abi_(abi) {}
  int fd_;
  int abi_;
};

}  // namespace kestrune::platform
