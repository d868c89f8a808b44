/*
 * Converts what platform::examinePath reports into an EntryStat, or into a system error that names
 * stat or lstat and the path.
 */
#include "runtime/file_stat.h"

#include "platform/file_ops.h"

namespace kestrune::runtime {

Result<EntryStat> statEntry(const std::filesystem::path& path, bool follow) {
  int err = 0;
  auto info = platform::examinePath(path, follow, err);
  if (!info)
    return fail(systemError(std::string(follow ? "stat " : "lstat ") + path.string(), err));
  EntryStat out;
  // A type that matches none of the three keeps the default kind, other.
  if (info->type == platform::FileType::regular) out.kind = EntryKind::regular;
  else if (info->type == platform::FileType::directory) out.kind = EntryKind::directory;
  else if (info->type == platform::FileType::symlink) out.kind = EntryKind::symlink;
  out.size = info->size;
  out.modifiedNanos = info->modifiedNanos;
  out.mode = info->mode;
  return out;
}

}  // namespace kestrune::runtime
