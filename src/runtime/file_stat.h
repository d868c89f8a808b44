// Metadata of one file system entry as the runtime's records compare it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace kestrune::runtime {

enum class EntryKind { regular, directory, symlink, other };

struct EntryStat {
  EntryKind kind = EntryKind::other;
  std::int64_t size = 0;
  std::int64_t modifiedNanos = 0;  // since 1970-01-01 UTC
  std::uint32_t mode = 0;          // kind and permission bits, a stable encoding
};

// follow: read the entry a link points to instead of the link itself.
Result<EntryStat> statEntry(const std::filesystem::path& path, bool follow);

}  // namespace kestrune::runtime
