#include "platform/confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

// Debian 12's kernel headers stop at ABI 2; the rights of later ABIs are
// fixed by the kernel's interface and defined here when missing.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace kestrune::platform {

namespace {

// Only the file-system part of the ruleset attribute: network and scopes
// stay unhandled, so network access is unchanged. Older kernels accept this
// size as well.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
};

struct PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
} __attribute__((packed));

constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr std::uint64_t kTruncate = LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr std::uint64_t kIoctlDev = LANDLOCK_ACCESS_FS_IOCTL_DEV;
constexpr std::uint64_t kRefer = LANDLOCK_ACCESS_FS_REFER;
constexpr std::uint64_t kMakeAndRemove =
    LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
// Rights that apply to a file itself rather than to a directory's entries.
constexpr std::uint64_t kFileRights = kExecute | kReadFile | kWriteFile | kTruncate | kIoctlDev;

// Every file-system right the kernel's ABI can name. ABI 4 added network
// rights, 6 scopes and 7 logging flags, none of them file-system rights.
std::uint64_t handledFor(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

std::uint64_t allowedFor(ConfinedAccess access, bool directory) {
  std::uint64_t rights =
      access == ConfinedAccess::ReadExecute
          ? kExecute | kReadFile | kReadDir
          : kReadFile | kReadDir | kWriteFile | kTruncate | kRefer | kMakeAndRemove;
  if (access == ConfinedAccess::ReadWrite && !directory) rights |= kIoctlDev;
  if (!directory) rights &= kFileRights;
  return rights;
}

std::atomic<bool> simulatedUnavailable{false};

ConfinementSupport askKernel() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi >= 1) return {true, static_cast<int>(abi), {}};
  int e = errno;
  if (e == ENOSYS) return {false, 0, "the kernel has no Landlock (too old)"};
  if (e == EOPNOTSUPP) return {false, 0, "Landlock is disabled on this kernel"};
  return {false, 0, systemError("landlock abi", e).message()};
}

}  // namespace

ConfinementSupport confinementSupport() {
  if (simulatedUnavailable.load()) return {false, 0, "the kernel has no Landlock (simulated)"};
  static const ConfinementSupport kernel = askKernel();
  return kernel;
}

void simulateConfinementUnavailable(bool unavailable) { simulatedUnavailable.store(unavailable); }

Result<std::shared_ptr<const Confinement>> Confinement::prepare(
    const std::vector<ConfinementRule>& rules) {
  ConfinementSupport support = confinementSupport();
  if (!support.available) return fail(support.reason);
  // A newer kernel than this code knows gets every right this code can name.
  const std::uint64_t handled = handledFor(support.abi);
  RulesetAttr attr{handled};
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return fail(systemError("landlock create ruleset", errno));
  auto ruleset =
      std::shared_ptr<const Confinement>(new Confinement(static_cast<int>(fd), support.abi));
  for (const auto& rule : rules) {
    int pathFd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (pathFd < 0) {
      int e = errno;
      if (!rule.required && (e == ENOENT || e == ENOTDIR)) continue;
      return fail(systemError("confine " + rule.path.string(), e));
    }
    struct stat st {};
    if (::fstat(pathFd, &st) != 0) {
      int e = errno;
      ::close(pathFd);
      return fail(systemError("confine " + rule.path.string(), e));
    }
    PathBeneathAttr beneath{allowedFor(rule.access, S_ISDIR(st.st_mode)) & handled, pathFd};
    long added = ::syscall(SYS_landlock_add_rule, static_cast<int>(fd), LANDLOCK_RULE_PATH_BENEATH,
                           &beneath, 0);
    int e = errno;
    ::close(pathFd);
    if (added != 0) return fail(systemError("confine " + rule.path.string(), e));
  }
  return ruleset;
}

Confinement::~Confinement() {
  if (fd_ >= 0) ::close(fd_);
}

int Confinement::applyToSelf() const noexcept {
  // Required for an unprivileged process to restrict itself; it also keeps a
  // set-uid program from gaining rights the ruleset would not see.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) return errno;
  return 0;
}

}  // namespace kestrune::platform
