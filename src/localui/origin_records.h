// The saved local origin (port) of each company server root, one small JSON
// file per root, so that a root keeps its origin - and with it the page's
// browser storage - across restarts, and no two roots ever share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::localui {

// "<sha256 of root>.json" inside dir.
std::filesystem::path originRecordPath(const std::filesystem::path& dir, std::string_view root);

struct SavedOrigins {
  int ownPort = 0;            // 0 when this root has no record yet
  std::set<int> takenPorts;   // ports recorded for every other root
};

// Reads the own record and every other record of the directory. A missing
// directory or own record is not an error; a malformed record is.
Result<SavedOrigins> loadSavedOrigins(const std::filesystem::path& dir, std::string_view root);

// Creates the directory (0700) and writes the root's record (0600).
Result<void> saveOrigin(const std::filesystem::path& dir, std::string_view root, int port);

}  // namespace kestrune::localui
