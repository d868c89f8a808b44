// Linux: an O_PATH descriptor on the directory; every path below it is
// resolved by openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS, so the kernel refuses "..", absolute paths and links
// on the way in one atomic resolution.
#include "platform/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::platform {
namespace {

constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int confinedOpen(int root, const std::string& relative, int flags, unsigned mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  for (;;) {
    long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    // EAGAIN: a concurrent rename raced with the resolution; try again.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

FileInfo fromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.type = FileType::regular;
  else if (S_ISDIR(st.st_mode))
    info.type = FileType::directory;
  else if (S_ISLNK(st.st_mode))
    info.type = FileType::symlink;
  else
    info.type = FileType::other;
  info.size = st.st_size;
  info.links = st.st_nlink;
  info.modifiedNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.mode = static_cast<std::uint32_t>(st.st_mode);
  return info;
}

// Splits "a/b/c" into "a/b" and "c"; a single element has the parent ".".
std::pair<std::string, std::string> splitParent(std::string_view relative) {
  auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(relative)};
  return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

Error osError(int err) { return Error(errnoText(err)); }

}  // namespace

// ---- File ----

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool File::isOpen() const { return handle_ >= 0; }

Result<FileInfo> File::info() const {
  struct stat st {};
  if (handle_ < 0) return fail(osError(EBADF));
  if (fstat(static_cast<int>(handle_), &st) != 0) return fail(osError(errno));
  return fromStat(st);
}

Result<size_t> File::read(void* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(osError(errno));
  }
}

Result<void> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> File::sync() {
  if (fsync(static_cast<int>(handle_)) != 0) return fail(osError(errno));
  return {};
}

Result<void> File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(osError(errno));
  return {};
}

// ---- ConfinedRoot ----

ConfinedRoot::~ConfinedRoot() { close(); }
ConfinedRoot::ConfinedRoot(ConfinedRoot&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
ConfinedRoot& ConfinedRoot::operator=(ConfinedRoot&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool ConfinedRoot::isOpen() const { return handle_ >= 0; }
void ConfinedRoot::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<ConfinedRoot> ConfinedRoot::open(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError(errno));
  ConfinedRoot root;
  root.handle_ = fd;
  return root;
}

Result<FileInfo> ConfinedRoot::info() const {
  struct stat st {};
  if (fstat(static_cast<int>(handle_), &st) != 0) return fail(osError(errno));
  return fromStat(st);
}

Result<std::optional<FileInfo>> ConfinedRoot::examine(std::string_view relative) const {
  auto [parent, name] = splitParent(relative);
  // The last element must itself be a plain name below the parent: fstatat
  // would resolve ".." unconfined.
  if (name.empty() || name == "." || name == "..") return fail(osError(EXDEV));
  // A name directly below the root is looked up on the root's own handle;
  // a deeper one on its parent, itself opened confined.
  int dir = parent == "." ? static_cast<int>(handle_)
                          : confinedOpen(static_cast<int>(handle_), parent, O_PATH | O_DIRECTORY);
  if (dir < 0) return fail(osError(errno));
  struct stat st {};
  int rc = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  int err = errno;
  if (dir != static_cast<int>(handle_)) ::close(dir);
  if (rc != 0) {
    if (err == ENOENT) return std::optional<FileInfo>();
    return fail(osError(err));
  }
  return std::optional<FileInfo>(fromStat(st));
}

Result<File> ConfinedRoot::openRead(std::string_view relative) const {
  // Look first through an O_PATH descriptor: opening a FIFO or a device for
  // reading could block or have side effects, so only a regular file is
  // opened for real.
  std::string rel(relative);
  int pathFd = confinedOpen(static_cast<int>(handle_), rel, O_PATH);
  if (pathFd < 0) return fail(osError(errno));
  File probe(pathFd);
  auto info = probe.info();
  if (!info) return fail(info.error());
  if (info->type != FileType::regular) return probe;
  int fd = confinedOpen(static_cast<int>(handle_), rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(osError(errno));
  File file(fd);
  auto again = file.info();
  if (!again) return fail(again.error());
  // The name may have been swapped between the two opens; keep the object
  // that was examined or nothing.
  if (!(again->identity == info->identity) || again->type != FileType::regular)
    return fail(osError(ESTALE));
  // O_NONBLOCK stays: it changes nothing for a regular file.
  return file;
}

Result<ConfinedRoot> ConfinedRoot::openDirectory(std::string_view relative) const {
  int fd = confinedOpen(static_cast<int>(handle_), std::string(relative), O_PATH | O_DIRECTORY);
  if (fd < 0) return fail(osError(errno));
  ConfinedRoot root;
  root.handle_ = fd;
  return root;
}

Result<File> ConfinedRoot::openRegular(std::string_view relative) const {
  // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open;
  // regular files ignore the flag, so it stays set.
  int fd = confinedOpen(static_cast<int>(handle_), std::string(relative),
                        O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(osError(errno));
  File file(fd);
  auto info = file.info();
  if (!info) return fail(info.error());
  if (info->type != FileType::regular) return fail(osError(EINVAL));
  return file;
}

Result<File> ConfinedRoot::createExclusive(std::string_view relative, unsigned mode) const {
  int fd = confinedOpen(static_cast<int>(handle_), std::string(relative),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
  if (fd < 0) return fail(osError(errno));
  return File(fd);
}

Result<void> ConfinedRoot::makeDirectories(std::string_view relative, unsigned mode) const {
  // One element at a time: mkdirat never follows the name it creates, and
  // each step is opened confined, so a link planted on the way is refused.
  int at = static_cast<int>(handle_);
  int owned = -1;
  std::string_view rest = relative;
  Result<void> result;
  while (result) {
    auto slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") {
      result = fail(osError(EINVAL));
      break;
    }
    if (mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
      result = fail(osError(errno));
      break;
    }
    int next = confinedOpen(at, name, O_PATH | O_DIRECTORY);
    if (next < 0) {
      result = fail(osError(errno));
      break;
    }
    if (owned >= 0) ::close(owned);
    owned = at = next;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (owned >= 0) ::close(owned);
  return result;
}

Result<void> ConfinedRoot::remove(std::string_view relative) const {
  auto [parent, name] = splitParent(relative);
  if (name.empty() || name == "." || name == "..") return fail(osError(EINVAL));
  int dir = confinedOpen(static_cast<int>(handle_), parent, O_PATH | O_DIRECTORY);
  if (dir < 0) return fail(osError(errno));
  int rc = unlinkat(dir, name.c_str(), 0);
  int err = errno;
  ::close(dir);
  if (rc != 0) return fail(osError(err));
  return {};
}

namespace {

FileType listedType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileType::regular;
    case DT_DIR:
      return FileType::directory;
    case DT_LNK:
      return FileType::symlink;
    default:
      return FileType::other;
  }
}

// examineAll: examine every entry, else only those the listing gives no type.
Result<std::vector<DirectoryEntry>> listDirectory(int root, std::string_view relative,
                                                  size_t maxEntries, bool examineAll) {
  int fd = confinedOpen(root, std::string(relative), O_RDONLY | O_DIRECTORY | O_NOCTTY);
  if (fd < 0) return fail(osError(errno));
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(osError(err));
  }
  std::vector<DirectoryEntry> entries;
  while (entries.size() < maxEntries) {
    errno = 0;
    dirent* ent = readdir(dir);
    if (!ent) {
      if (errno != 0) {
        int err = errno;
        closedir(dir);
        return fail(osError(err));
      }
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    DirectoryEntry entry{ent->d_name, ent->d_type == DT_LNK, std::nullopt, listedType(ent->d_type)};
    if (examineAll || ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.info = fromStat(st);
        entry.type = entry.info->type;
      }
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  return entries;
}

}  // namespace

Result<std::vector<DirectoryEntry>> ConfinedRoot::list(std::string_view relative,
                                                       size_t maxEntries) const {
  return listDirectory(static_cast<int>(handle_), relative, maxEntries, true);
}

Result<std::vector<DirectoryEntry>> ConfinedRoot::listTypes(std::string_view relative,
                                                            size_t maxEntries) const {
  return listDirectory(static_cast<int>(handle_), relative, maxEntries, false);
}

FileInfo fileInfoOf(const struct stat& st) { return fromStat(st); }

Result<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(osError(errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace kestrune::platform
