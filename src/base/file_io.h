// Whole-file reads and crash-safe writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

// Reads the whole file. With a limit, refuses files larger than it by reading
// one byte more than allowed ("file too large").
Result<std::string> readFile(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Writes bytes to a temporary file in the same directory, flushes it to disk,
// sets mode and renames it over path, then flushes the directory. A crash at
// any point leaves either the old file or the new one, never a mix.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode = 0600);

// Creates the directory and any missing parents with the given mode.
Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace kestrune
