// The rules that confine a call to its granted directory: the relative path
// a call may name, and the link checks below a confined root. They need
// nothing but the platform layer, so they build everywhere it does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/confined_root.h"

namespace kestrune::files {

// The checked relative path, or "invalid_relative_path" / "reserved_path".
Result<std::string> relativePath(std::string_view path, bool listing);

// No link on any prefix of the path: "path_unavailable" / "links_not_allowed".
Result<void> noLinks(const platform::ConfinedRoot& root, std::string_view path, bool writing);

Result<platform::File> openRead(const platform::ConfinedRoot& root, std::string_view path);

// Exactly one hard link and no reparse point.
bool singleLink(const platform::File& file);
// The same test on information already taken from the open file.
bool singleLink(const platform::FileInfo& info);

// True for 32 to 64 lower-case hexadecimal digits.
bool validIdentifier(std::string_view id);

}  // namespace kestrune::files
