#include "runtime/file_stat.h"

#include <sys/stat.h>

#include <cerrno>

namespace kestrune::runtime {

Result<EntryStat> statEntry(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(systemError(std::string(follow ? "stat " : "lstat ") + path.string(), errno));
  EntryStat out;
  if (S_ISREG(st.st_mode)) out.kind = EntryKind::regular;
  else if (S_ISDIR(st.st_mode)) out.kind = EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) out.kind = EntryKind::symlink;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.modifiedNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.mode = static_cast<std::uint32_t>(st.st_mode);
  return out;
}

}  // namespace kestrune::runtime
