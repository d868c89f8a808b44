/*
 * Stamps each line with the local time and writes it to standard error and, while one is open, to
 * a log file that is rotated by size. The file handle, path, limits and size sit in one shared
 * LogFile under its own mutex; standard error has a separate one.
 */
#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrune {

namespace {

// mu guards the other fields. A null file means no log file is open, and size is a running count,
// so that no line needs a file system query.
struct LogFile {
  std::mutex mu;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  LogFileLimits limits;
  std::uintmax_t size = 0;
};

LogFile& logFile() {
  static LogFile* state = new LogFile;  // lines may come during static destruction
  return *state;
}

std::FILE* openForAppend(const std::filesystem::path& path, std::uintmax_t& size) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"ab");
#else
  // O_NOFOLLOW refuses a symbolic link as the last path component. The mode applies only on
  // creation, so fchmod also sets it on an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) ::close(fd);
#endif
  std::error_code ec;
  size = file ? std::filesystem::file_size(path, ec) : 0;
  if (ec) size = 0;
  return file;
}

// Caller holds state.mu.
void rotate(LogFile& state) {
  std::fclose(state.file);
  state.file = nullptr;
  std::error_code ec;
  auto numbered = [&](int n) {
    std::filesystem::path p = state.path;
    p += "." + std::to_string(n);
    return p;
  };
  std::filesystem::remove(numbered(state.limits.keep), ec);
  // Goes from the highest number down so no file is overwritten before it has moved: with keep 3,
  // .2 becomes .3, then .1 becomes .2. Errors are ignored because early on these files do not
  // exist.
  for (int n = state.limits.keep - 1; n >= 1; --n)
    std::filesystem::rename(numbered(n), numbered(n + 1), ec);
  if (state.limits.keep > 0)
    std::filesystem::rename(state.path, numbered(1), ec);
  else
    std::filesystem::remove(state.path, ec);
  state.file = openForAppend(state.path, state.size);
}

}  // namespace

void logLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    // Held for the write and flush so that lines from different threads do not mix.
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  LogFile& state = logFile();
  std::lock_guard lock(state.mu);
  if (!state.file) return;
  // An empty file is not rotated, so a line longer than the limit is still written whole. With a
  // limit of 100, 90 bytes present and a line of 20, the file moves aside first.
  if (state.size > 0 && state.size + line.size() > state.limits.maxBytes) rotate(state);
  // Reopening after the rotation can fail, and then later lines go to standard error only.
  if (!state.file) return;
  if (std::fwrite(line.data(), 1, line.size(), state.file) == line.size())
    state.size += line.size();
  std::fflush(state.file);
}

void logError(std::string_view what, const Error& error) {
  std::string line(what);
  line += ": ";
  line += error.message();
  logLine(line);
}

std::string logQuoted(std::string_view text) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 passes
  // unchanged. A line feed becomes \x0a.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<void> startLogFile(const std::filesystem::path& path, LogFileLimits limits) {
  std::error_code ec;
  // Outside Windows an existing directory is set to 0700 as well, so the log needs a directory of
  // its own.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error("create log directory: " + ec.message()));
#ifndef _WIN32
    ::chmod(path.parent_path().c_str(), 0700);
#endif
  }
  std::uintmax_t size = 0;
  // Opened before the old file is closed, so a failure leaves the current log running.
  std::FILE* file = openForAppend(path, size);
  if (!file) return fail(systemError("open log file", errno));
  LogFile& state = logFile();
  std::lock_guard lock(state.mu);
  if (state.file) std::fclose(state.file);
  state.file = file;
  state.path = path;
  state.limits = limits;
  state.size = size;
  return {};
}

void stopLogFile() {
  LogFile& state = logFile();
  std::lock_guard lock(state.mu);
  if (state.file) std::fclose(state.file);
  state.file = nullptr;
}

}  // namespace kestrune
