// Whole-path file operations for the desktop's own records and journals (the
// places the user grants go through ConfinedRoot instead).
//
// Failures are errno values on both systems (Windows errors are mapped to the
// nearest one), so callers keep telling a missing name (ENOENT) from a taken
// one (EEXIST) the same way everywhere; errnoText() gives the message.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/confined_root.h"

namespace kestrune::platform {

// Opens an existing regular file for reading, without following a final
// link and without blocking on a FIFO; EINVAL when it is anything else.
File openRegularFile(const std::filesystem::path& path, int& err);

// Creates a new file for writing only; EEXIST when anything has the name, a
// dangling link included. mode applies on Linux.
File createNewFile(const std::filesystem::path& path, unsigned mode, int& err);

// Renames over an existing file in one atomic step. 0 or an errno value.
int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A second name for a file, never replacing one (EEXIST). 0 or an errno value;
// EPERM, EOPNOTSUPP or ENOSYS where the file system has no hard links.
int linkFile(const std::filesystem::path& existing, const std::filesystem::path& name);

// Renames, failing with EEXIST instead of replacing. 0 or an errno value.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file (a final link itself). 0 or an errno value.
int removeFile(const std::filesystem::path& path);

// Makes the directory's entries (names created, renamed or removed in it)
// durable. 0 or an errno value.
int syncDirectory(const std::filesystem::path& dir);

// Examines the entry at a path; follow: the entry a link points to instead
// of the link itself. An errno value on failure.
Result<FileInfo> examinePath(const std::filesystem::path& path, bool follow, int& err);

}  // namespace kestrune::platform
