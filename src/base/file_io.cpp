/*
 * Reads whole files into memory and replaces files in one step, with a Windows and a POSIX
 * implementation of the same three operations. A write goes to a randomly named temporary file
 * beside the target, is flushed, and is only then renamed over it, so the rename stays within one
 * directory. System failures come back as Result errors that name the step and the path, and their
 * code is read before any cleanup call can overwrite it. The functions keep no state between
 * calls.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>

#include "base/random.h"

namespace kestrune {

namespace fs = std::filesystem;

#ifdef _WIN32

// The same contract through the C runtime's wide-character calls and the
// Windows API: FlushFileBuffers for fsync, MoveFileEx for rename over an
// existing file. Windows has no mode bits; access follows the folder's ACL.

Result<std::string> readFile(const fs::path& path, size_t limit) {
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return fail(systemError("open " + path.string(), errno));
  std::string out;
  struct _stat64 st {};
  // The size is only a hint for the reservation. If it is unknown or above the limit, the loop
  // below still reads and decides.
  if (::_fstat64(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) <= limit)
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[64 * 1024];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first, because _close may set errno itself.
      int err = errno;
      ::_close(fd);
      return fail(systemError("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each append, so a file of exactly limit bytes passes and memory use exceeds the
    // limit by at most one 64 KiB buffer.
    if (out.size() > limit) {
      ::_close(fd);
      return fail("file too large");
    }
  }
  ::_close(fd);
  return out;
}

// Turns the calling thread's last error into an Error, so it has to run before cleanup calls
// replace that code. The system allocates the text, which LocalFree releases; without a text the
// message is the bare number, such as "error 5".
static Error windowsError(std::string_view context) {
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break, which would look odd inside a longer log
  // line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.'))
    message.pop_back();
  return Error(message).wrap(context);
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + randomHex(6));
  // CREATE_NEW fails if the temporary name already exists, so another writer's file is not
  // overwritten.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open " + tmp.string()));
  auto cleanup = [&](Error e) {
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return fail(std::move(e));
  };
  while (!bytes.empty()) {
    DWORD put = 0;
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB; 2.5 GiB
    // needs at least three calls.
    DWORD want = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    if (!WriteFile(h, bytes.data(), want, &put, nullptr))
      return cleanup(windowsError("write " + tmp.string()));
    bytes.remove_prefix(put);
  }
  if (!FlushFileBuffers(h)) return cleanup(windowsError("sync " + tmp.string()));
  // The shared cleanup is not used here, since it would close the handle a second time.
  if (!CloseHandle(h)) {
    auto e = windowsError("close " + tmp.string());
    DeleteFileW(tmp.c_str());
    return fail(e);
  }
  // Write-through: the rename is on disk when the call returns.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto e = windowsError("rename " + path.string());
    DeleteFileW(tmp.c_str());
    return fail(e);
  }
  return {};
}

Result<void> makeDirs(const fs::path& dir, mode_t) {
  if (dir.empty()) return {};
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (!ec && fs::exists(status)) {
    if (fs::is_directory(status)) return {};
    return fail("mkdir " + dir.string() + ": not a directory");
  }
  fs::path parent = dir.parent_path();
  // The recursion ends at the root, which cannot be created.
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (auto r = makeDirs(parent, 0); !r) return r;
  }
  // Another process may create the directory after the status check above, so "already exists"
  // counts as success.
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(windowsError("mkdir " + dir.string()));
  return {};
}

#else

Result<std::string> readFile(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path.string(), errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) <= limit)
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(systemError("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return fail("file too large");
    }
  }
  ::close(fd);
  return out;
}

// A single write may take only part of the data, so the written prefix is dropped and the rest is
// tried again. The error carries no path; the caller adds it.
static Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(errnoText(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + randomHex(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open " + tmp.string(), errno));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto r = writeAll(fd, bytes); !r) return cleanup(r.error().wrap("write " + tmp.string()));
  // The umask may have narrowed the mode at creation; the record's mode is what counts.
  if (::fchmod(fd, mode) != 0) return cleanup(systemError("chmod " + tmp.string(), errno));
  // The data must reach the disk before the rename, or a crash could leave the new name pointing
  // at incomplete contents.
  if (::fsync(fd) != 0) return cleanup(systemError("sync " + tmp.string(), errno));
  // The descriptor must not be closed again after a failed close, as its number may already belong
  // to another file, so this path only unlinks.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("close " + tmp.string(), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("rename " + path.string(), err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the directory is best effort: the new file is already in place, so a failure here is
  // not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Works upward to the first existing ancestor and creates directories on the way back. With only
// "a" present, "a/b/c" makes "a/b" and then "a/b/c". Existing directories keep their mode, and the
// umask can narrow that of new ones.
Result<void> makeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir " + dir.string() + ": not a directory");
  }
  fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so this comparison ends the recursion.
  if (!parent.empty() && parent != dir) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(systemError("mkdir " + dir.string(), errno));
  return {};
}


#endif  // _WIN32

}  // namespace kestrune
