#include "app/workspace_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "platform/paths.h"

namespace kestrune::app {

namespace {

namespace fs = std::filesystem;

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kSuffixLength = 12;

#ifdef _WIN32
constexpr std::string_view kThisPlatform = "windows";
#else
constexpr std::string_view kThisPlatform = "linux";
#endif

std::string recordName(std::string_view root, std::int64_t userID) {
  std::string key(root);
  key.push_back('\0');
  key += std::to_string(userID);
  return sha256Hex(key);
}

struct Record {
  std::string path;
  bool authorized = false;
};

// Both members are always written; a record lacking either, or holding
// another type, is not one of ours and reads as empty and not authorised.
Record readRecord(const fs::path& file) {
  auto bytes = readFile(file, kMaxRecordBytes);
  if (!bytes) return {};
  auto parsed = parseJson(*bytes);
  if (!parsed || !parsed->is_object()) return {};
  const json::object& o = parsed->get_object();
  auto path = stringField(o, "path");
  auto authorized = boolField(o, "runtime_authorized");
  if (!path || !authorized) return {};
  return {std::move(*path), *authorized};
}

// Creates the directory and proves that a file can be made in it: a folder
// that exists but refuses files would only fail later, in the middle of a task.
bool usable(const fs::path& dir) {
  if (!makeDirs(dir, 0700)) return false;
  fs::path probe = dir / (".kestrune-write-check-" + randomHex(8));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool closed = ::close(fd) == 0;
  bool removed = ::unlink(probe.c_str()) == 0;
  return closed && removed;
}

}  // namespace

WorkspacePlaces currentWorkspacePlaces() {
  WorkspacePlaces places;
  if (auto dir = platform::executableDir()) {
    places.executableDir = *dir;
  } else {
    std::error_code ec;
    places.executableDir = fs::current_path(ec);
  }
  if (auto home = platform::homeDir()) places.homeDir = *home;
  places.platform = std::string(kThisPlatform);
  return places;
}

fs::path workspaceSettingsPath(const fs::path& dataDir, std::string_view root,
                               std::int64_t userID) {
  return dataDir / "workspaces" / (recordName(root, userID) + ".json");
}

std::string readWorkspace(const fs::path& dataDir, std::string_view root, std::int64_t userID) {
  return readRecord(workspaceSettingsPath(dataDir, root, userID)).path;
}

bool workspaceRuntimeAuthorized(const fs::path& dataDir, std::string_view root,
                                std::int64_t userID) {
  return readRecord(workspaceSettingsPath(dataDir, root, userID)).authorized;
}

Result<void> saveWorkspace(const fs::path& dataDir, std::string_view root, std::int64_t userID,
                           const std::string& path) {
  fs::path file = workspaceSettingsPath(dataDir, root, userID);
  if (auto r = makeDirs(file.parent_path(), 0700); !r) return r;
  json::object record;
  record["path"] = path;
  record["runtime_authorized"] = !path.empty();
  return writeFileAtomic(file, toJson(record), 0600);
}

Result<fs::path> createDefaultWorkspace(const fs::path& executableDir, const fs::path& homeDir,
                                        std::string_view platform, std::string_view suffix) {
  std::vector<fs::path> candidates;
  if (platform == "windows")
    candidates.push_back(executableDir / "Workspace" / std::string(suffix));
  if (!homeDir.empty()) candidates.push_back(homeDir / "kestrune Workspace" / std::string(suffix));
  for (const auto& candidate : candidates)
    if (usable(candidate)) return candidate;
  return fail(kDirectoryUnavailable);
}

SavedWorkspace savedOrDefaultWorkspace(const fs::path& dataDir, std::string_view root,
                                       std::int64_t userID, const WorkspacePlaces& places) {
  fs::path file = workspaceSettingsPath(dataDir, root, userID);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return {readWorkspace(dataDir, root, userID), std::nullopt};
  int err = errno;
  // Only a record that is surely absent makes a new default; one that cannot
  // be examined is reported, so that an employee's choice is never replaced.
  if (err != ENOENT && err != ENOTDIR)
    return {readWorkspace(dataDir, root, userID), systemError("workspace record", err)};

  std::string suffix = file.stem().string().substr(0, kSuffixLength);
  auto dir = createDefaultWorkspace(places.executableDir, places.homeDir, places.platform, suffix);
  if (!dir) return {"", Error(kDirectoryUnavailable)};
  if (!saveWorkspace(dataDir, root, userID, dir->string())) return {"", Error(kSaveFailed)};
  return {dir->string(), std::nullopt};
}

}  // namespace kestrune::app
