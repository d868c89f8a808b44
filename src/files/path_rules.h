// The rules that confine a call to its granted directory, the strict reading
// of tool arguments, and the call fingerprint the journal compares.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "files/files.h"
#include "platform/confined_root.h"

namespace kestrune::files {

struct FileArguments {
  std::string Path;
  std::string Content;
  std::string OperationID;
};

// Only "path", "content" and "operation_id" (exact or any case), strings or
// null; anything else is "invalid_arguments".
Result<FileArguments> fileArguments(const std::optional<json::object>& arguments);

// The checked relative path, or "invalid_relative_path" / "reserved_path".
Result<std::string> relativePath(std::string_view path, bool listing);

// No link on any prefix of the path: "path_unavailable" / "links_not_allowed".
Result<void> noLinks(const platform::ConfinedRoot& root, std::string_view path, bool writing);

Result<platform::File> openRead(const platform::ConfinedRoot& root, std::string_view path);

// Exactly one hard link and no reparse point.
bool singleLink(const platform::File& file);

// SHA-256 of the frame's deterministic JSON encoding.
std::string fingerprint(const Frame& frame);

// True for 32 to 64 lower-case hexadecimal digits.
bool validIdentifier(std::string_view id);

}  // namespace kestrune::files
