// The web workspace archive, unpacked once into memory so that requests are
// answered from memory without touching the zip again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"

namespace kestrune::localui {

struct ArchiveFile {
  std::string data;
  std::int64_t modTime = 0;  // seconds since the epoch; 0 when the archive has none
  std::string etag;          // strong validator derived from the content
};

class Archive {
 public:
  // Fails with the zip reader's error for a damaged archive.
  static Result<Archive> open(std::string_view zipBytes);

  // A regular file of that name, or null.
  const ArchiveFile* file(std::string_view name) const;
  bool isDirectory(std::string_view name) const;
  size_t fileCount() const { return files_.size(); }

 private:
  std::unordered_map<std::string, ArchiveFile> files_;
  std::unordered_set<std::string> dirs_;
};

// A slash-separated relative name without empty, "." or ".." elements, no
// leading or trailing slash, and valid UTF-8.
bool isValidArchivePath(std::string_view name);

}  // namespace kestrune::localui
