// The record and journal operations through the Windows API. Renames and
// links are written through to disk (MOVEFILE_WRITE_THROUGH); a directory is
// flushed through a handle opened for writing, which NTFS honours.
#include "platform/file_ops.h"

#include <windows.h>

#include <cerrno>

namespace kestrune::platform {

namespace win {
Result<FileInfo> fileInfoOf(HANDLE h);  // confined_root.cpp
}

namespace {

// The errno value callers test for each Windows error.
int errnoOf(DWORD code) {
  // Several Windows codes share one errno, so callers cannot tell a sharing violation from a
  // refused permission: both give EACCES. A code without a case becomes EIO, so an unlisted
  // failure still reads as nonzero.
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

// Must run straight after the failing call, because a later API call on the same thread may
// replace the code.
int lastErrno() { return errnoOf(GetLastError()); }

}  // namespace

File openRegularFile(const std::filesystem::path& path, int& err) {
  err = 0;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself instead of its target, so a link
  // reaches the type check below and is not followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastErrno();
    return File();
  }
  File file(reinterpret_cast<std::intptr_t>(h));
  auto info = file.info();
  if (!info || info->type != FileType::regular) {
    err = EINVAL;
    return File();
  }
  return file;
}

File createNewFile(const std::filesystem::path& path, unsigned, int& err) {
  err = 0;
  // CREATE_NEW makes the existence test and the creation one step: an existing name fails and
  // gives EEXIST. Share mode 0 keeps others from opening the file until this handle closes. The
  // second parameter has no effect here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastErrno();
    return File();
  }
  return File(reinterpret_cast<std::intptr_t>(h));
}

int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy, and
  // callers get EXDEV.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : lastErrno();
}

int linkFile(const std::filesystem::path& existing, const std::filesystem::path& name) {
  // CreateHardLinkW takes the new name first, the reverse of this function's order.
  return CreateHardLinkW(name.c_str(), existing.c_str(), nullptr) ? 0 : lastErrno();
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Leaving out MOVEFILE_REPLACE_EXISTING makes an existing target fail with EEXIST.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : lastErrno();
}

int removeFile(const std::filesystem::path& path) {
  return DeleteFileW(path.c_str()) ? 0 : lastErrno();
}

int syncDirectory(const std::filesystem::path& dir) {
  // Windows opens a directory this way only with FILE_FLAG_BACKUP_SEMANTICS, and FlushFileBuffers
  // needs write access on the handle.
  HANDLE h = CreateFileW(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErrno();
  // The error is read before CloseHandle, which could overwrite it.
  int err = FlushFileBuffers(h) ? 0 : lastErrno();
  CloseHandle(h);
  return err;
}

Result<FileInfo> examinePath(const std::filesystem::path& path, bool follow, int& err) {
  err = 0;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastErrno();
    return fail(Error(errnoText(err)));
  }
  auto info = win::fileInfoOf(h);
  CloseHandle(h);
  // The cause of a failed query is not mapped; EIO keeps err nonzero whenever the result is a
  // failure.
  if (!info) err = EIO;
  return info;
}

}  // namespace kestrune::platform
