// Where the desktop keeps its files, and facts about this computer.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace kestrune::platform {

// The data directory: $KESTRUNE_HOME when set and not empty, else ".kestrune"
// under the user's home directory, else the relative path ".kestrune".
std::filesystem::path kestruneHome();

// The per-user configuration directory (%APPDATA% on Windows; $XDG_CONFIG_HOME,
// else ~/.config, on Linux). Fails when neither can be determined.
Result<std::filesystem::path> userConfigDir();

// The user's home directory, or an error when it cannot be determined.
Result<std::filesystem::path> homeDir();

// The running executable and its directory.
Result<std::filesystem::path> executablePath();
Result<std::filesystem::path> executableDir();

// The computer's host name.
Result<std::string> hostName();

// Reads an environment variable; empty when unset.
std::string getEnv(const char* name);

}  // namespace kestrune::platform
