/*
 * Thin wrappers over single file system calls that report failure as an errno value instead of
 * throwing it. The functions returning int give 0 or errno, while those returning an object clear
 * err first and set it on failure. They share no state, so each call stands alone.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

FileInfo fileInfoOf(const struct stat& st);  // confined_root.cpp

File openRegularFile(const std::filesystem::path& path, int& err) {
  err = 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
  // link in the last path component only.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return File();
  }
  struct stat st {};
  // The type is checked on the open descriptor, so a path swapped meanwhile cannot change the
  // answer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EINVAL;
    ::close(fd);
    return File();
  }
  return File(fd);
}

File createNewFile(const std::filesystem::path& path, unsigned mode, int& err) {
  err = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    err = errno;
    return File();
  }
  return File(fd);
}

int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int linkFile(const std::filesystem::path& existing, const std::filesystem::path& name) {
  return ::link(existing.c_str(), name.c_str()) == 0 ? 0 : errno;
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // An existing target gives EEXIST and stays untouched, unlike in replaceFile.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

int removeFile(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int syncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close can overwrite it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

Result<FileInfo> examinePath(const std::filesystem::path& path, bool follow, int& err) {
  err = 0;
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    err = errno;
    return fail(Error(errnoText(err)));
  }
  return fileInfoOf(st);
}

}  // namespace kestrune::platform
