// Whether a file lies inside the workspace, judged on the real paths with
// every link resolved, and the file handles opened beneath the workspace.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/confined_root.h"

namespace kestrune::artifacts {

// The path with every link resolved; fails when any part does not exist.
Result<std::string> resolveLinks(const std::string& path);

// The target's path relative to the root ("/" separated, "." for the root
// itself), or nothing when the target lies outside: the relative path would
// be "..", or begin with ".." and a separator. Both paths are resolved.
std::optional<std::string> relativeInside(const std::string& root, const std::string& target);

// A file proven inside the workspace: both paths with their links resolved,
// and the file's path relative to the workspace.
struct Located {
  std::string workspace;
  std::string path;
  std::string relative;
};
// The message for each step that can fail: the workspace or the path does
// not resolve, or the path lies outside.
struct LocateTexts {
  const char* workspace;
  const char* path;
  const char* outside;
};
Result<Located> locateInside(const std::string& workspace, const std::string& path,
                             const LocateTexts& texts);

// Opens the located file for reading beneath the workspace, never by its
// path: a link swapped in after the containment check cannot lead the read
// outside. rootText and fileText are the messages when the workspace or the
// file cannot be opened.
Result<platform::File> openLocated(const Located& found, const char* rootText,
                                   const char* fileText);

// Reads an open file to its end into out, refusing more than limit bytes
// (one byte more is read to tell). sizeHint sizes the buffer up front.
enum class ReadOutcome { ok, failed, tooLarge };
ReadOutcome readLimited(platform::File& file, size_t limit, size_t sizeHint, std::string& out);

// Identifier rule of uploads, assets, agents and threads: 1 to 160 of
// A-Z, a-z, 0-9, "_" and "-".
bool validTransferId(std::string_view id);

}  // namespace kestrune::artifacts
