// Diagnostics to standard error, one line each, prefixed with the local date
// and time ("2006/01/02 15:04:05 "), and to the log file once one is
// started. Never pass a token, password, credential, key or pairing code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

void logLine(std::string_view text);

// "what: error text"
void logError(std::string_view what, const Error& error);

// text in double quotes with quotes, backslashes and control characters
// escaped, for names and paths that come from outside: a log line stays one
// line that says what it got.
std::string logQuoted(std::string_view text);

struct LogFileLimits {
  // A file that would grow past this is moved aside and a fresh one begun.
  std::uintmax_t maxBytes = 4u << 20;
  // How many moved-aside files stay (path.1 the newest).
  int keep = 3;
};

// From now on every line also goes to path (created 0600, its directory
// 0700, appended to when it exists). A line that would take the file past
// the limit first moves path to path.1, path.1 to path.2 and so on, dropping
// the oldest.
Result<void> startLogFile(const std::filesystem::path& path, LogFileLimits limits = {});

// Closes the log file; lines go to standard error only.
void stopLogFile();

}  // namespace kestrune
