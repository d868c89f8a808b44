/*
 * Reads a policy document by walking from "/" to the file one directory at a time, checking owner
 * and mode of what each descriptor refers to. A missing directory or file yields a default
 * PolicyContent, not an error. The first directory that fails the check is remembered and reported
 * only if the file itself can be opened.
 */
#include "platform/managed_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

namespace kestrune::platform {

namespace {

constexpr std::size_t kPolicyLimit = 1 << 20;

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close it twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Nobody but root may have been able to put or change what lies here.
Result<void> trusted(const std::string& what, const struct stat& st) {
  if (st.st_uid != 0)
    return fail(what + ": owned by uid " + std::to_string(st.st_uid) + ", not by root");
  // Mode 0755 passes, while 0775 and a sticky 1777 are refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(what + ": writable by group or others");
  return {};
}

}  // namespace

std::string defaultPolicyLocation() { return "/etc/kestrune/policy.json"; }

Result<PolicyContent> readManagedPolicy(const std::string& location) {
  namespace fs = std::filesystem;
  // Normalising is purely textual: "/etc/./kestrune//policy.json" becomes
  // "/etc/kestrune/policy.json". A trailing slash leaves no file name and is refused below.
  fs::path path = fs::path(location).lexically_normal();
  if (!path.is_absolute() || !path.has_filename())
    return fail(location + ": not an absolute file path");

  // Every step is opened relative to the one before and never through a
  // link, so what was checked is what is read.
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(systemError("/", errno));
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return fail(systemError("/", errno));
  // A directory that others could write to matters only once a file is
  // there: then it may be theirs. Without one there is no policy.
  std::optional<Error> untrusted;
  if (auto r = trusted("/", st); !r) untrusted = r.error();

  fs::path walked = "/";
  // The first element is the root, already open, so it is skipped. For "/etc/kestrune/policy.json"
  // the parts are etc, kestrune and policy.json, and the loop walks the first two.
  std::vector<fs::path> parts(std::next(path.begin()), path.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked /= parts[i];
    std::string name = parts[i].string();
    // This look at the entry serves the precise messages; the ownership check below uses the
    // descriptor actually opened.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return PolicyContent{};
      return fail(systemError(walked.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(walked.string() + ": is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(walked.string() + ": not a directory");
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return fail(systemError(walked.string(), errno));
    if (::fstat(next.fd, &st) != 0) return fail(systemError(walked.string(), errno));
    if (auto r = trusted(walked.string(), st); !r && !untrusted) untrusted = r.error();
    // After the swap, next holds the parent directory and closes it at the end of this pass.
    std::swap(dir.fd, next.fd);
  }

  std::string name = parts.back().string();
  Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return PolicyContent{};
    if (errno == ELOOP) return fail(path.string() + ": is a symbolic link");
    return fail(systemError(path.string(), errno));
  }
  if (untrusted) return fail(*untrusted);
  if (::fstat(file.fd, &st) != 0) return fail(systemError(path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  if (auto r = trusted(path.string(), st); !r) return fail(r.error());

  PolicyContent content;
  content.present = true;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(path.string(), errno));
    }
    if (n == 0) break;
    content.document.append(buf, static_cast<std::size_t>(n));
    // Exactly 1048576 bytes still pass. Checking after each append bounds the excess to one
    // buffer.
    if (content.document.size() > kPolicyLimit) return fail(path.string() + ": larger than 1 MiB");
  }
  return content;
}

}  // namespace kestrune::platform
