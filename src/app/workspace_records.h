// The workspace record of an employee on a company server (which directory
// local tasks run in, and whether the employee authorised them there) and the
// default workspace directory made for an account that has no record yet.
// Pure file work: no App, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::app {

inline constexpr const char* kDirectoryUnavailable = "directory_unavailable";
inline constexpr const char* kSaveFailed = "save_failed";

// Where a default workspace may be made. An empty home directory means the
// home directory is not known.
struct WorkspacePlaces {
  std::filesystem::path executableDir;
  std::filesystem::path homeDir;
  std::string platform;  // "windows" adds the candidate beside the executable
};

// The places of this computer: the executable's directory (else the current
// directory), the home directory when known, and this build's platform.
WorkspacePlaces currentWorkspacePlaces();

// dataDir/workspaces/<sha256 of root, a zero byte and the user id in decimal>.json
std::filesystem::path workspaceSettingsPath(const std::filesystem::path& dataDir,
                                            std::string_view root, std::int64_t userID);

// The recorded directory; "" when the record is missing, unreadable or malformed.
std::string readWorkspace(const std::filesystem::path& dataDir, std::string_view root,
                          std::int64_t userID);
// Whether the record authorises local tasks; false when it is missing,
// unreadable or malformed.
bool workspaceRuntimeAuthorized(const std::filesystem::path& dataDir, std::string_view root,
                                std::int64_t userID);
// Writes the record whole: the path, authorised exactly when it is not empty.
Result<void> saveWorkspace(const std::filesystem::path& dataDir, std::string_view root,
                           std::int64_t userID, const std::string& path);

// The first candidate that can be created and written into: beside the
// executable ("Workspace"/suffix, Windows only), then in the home directory
// ("kestrune Workspace"/suffix). "directory_unavailable" when none is usable.
Result<std::filesystem::path> createDefaultWorkspace(const std::filesystem::path& executableDir,
                                                     const std::filesystem::path& homeDir,
                                                     std::string_view platform,
                                                     std::string_view suffix);

// The recorded directory, or a new default one recorded as authorised. The
// path comes with an error when the record could not be examined (the text
// of the system's error), no default directory was usable
// ("directory_unavailable") or the new record could not be saved ("save_failed").
struct SavedWorkspace {
  std::string path;
  std::optional<Error> error;
};
SavedWorkspace savedOrDefaultWorkspace(const std::filesystem::path& dataDir, std::string_view root,
                                       std::int64_t userID, const WorkspacePlaces& places);

}  // namespace kestrune::app
