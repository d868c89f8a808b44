// Start at login for one executable under an entry name ("kestrune").
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace kestrune::platform {

struct AutostartEntry {
  std::string name;                 // entry name, lower case
  std::filesystem::path executable;  // the program to start, no arguments
};

// Enabling first removes entries that start the same executable under another name.
Result<void> enableAutostart(const AutostartEntry& entry);
// Removes the entry that starts this executable; a missing entry is success.
Result<void> disableAutostart(const AutostartEntry& entry);
// True exactly when an entry of that name starts this executable.
Result<bool> autostartEnabled(const AutostartEntry& entry);

}  // namespace kestrune::platform
