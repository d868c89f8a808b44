/*
 * Turns the bundled archive into a verified runtime root and avoids doing that work twice. The
 * ensureCompanyPortable overloads find the archive and ask the process-wide cache, which compares
 * path, size and modification time before it calls a preparer. The preparer tries the stored
 * record, then hashes the archive, and the digest names the root under company-runtime/tools. A
 * root that does not verify is replaced: the archive is checked for symbolic links, extracted into
 * a sibling directory ending in ".new", verified there and renamed. The record is written last,
 * when the root is in place.
 */
#include "runtime/portable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_io.h"
#include "base/sha256.h"
#include "platform/paths.h"
#include "runtime/file_stat.h"
#include "runtime/platform_names.h"
#include "runtime/tool_check.h"

namespace kestrune::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kOpsysUnix = 3;   // ZIP_OPSYS_UNIX
constexpr std::uint8_t kOpsysOsx = 19;   // ZIP_OPSYS_OS_X
constexpr std::uint8_t kOpsysDos = 0;    // ZIP_OPSYS_DOS
constexpr std::uint8_t kOpsysNtfs = 11;  // ZIP_OPSYS_WINDOWS_NTFS
constexpr std::uint8_t kOpsysVfat = 14;  // ZIP_OPSYS_VFAT

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

Result<ZipPtr> openZip(const fs::path& archive) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(Error(text).wrap("open " + archive.string()));
  }
  return ZipPtr(z);
}

struct EntryMode {
  bool symlink = false;
  bool directory = false;
  mode_t perm = 0666;
};

// What the archive says an entry is. Unix-made archives carry the full mode;
// DOS-like ones only a read-only bit.
EntryMode entryMode(zip_t* z, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  bool dirName = !name.empty() && name.back() == '/';
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) == 0) {
    if (opsys == kOpsysUnix || opsys == kOpsysOsx) {
      // An attribute word of 0x81ED0000 gives mode 0100755 here: a regular file with permissions
      // 0755.
      mode_t mode = static_cast<mode_t>(attr >> 16);
      m.symlink = S_ISLNK(mode);
      m.directory = S_ISDIR(mode);
      // Set-user-id, set-group-id and sticky bits from a package are never kept.
      m.perm = mode & 0777;
    } else if (opsys == kOpsysDos || opsys == kOpsysNtfs || opsys == kOpsysVfat) {
      m.directory = (attr & 0x10) != 0;
      m.perm = (attr & 0x01) ? 0444 : 0666;
    }
  }
  if (dirName) m.directory = true;
  return m;
}

Result<void> removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail(Error(ec.message()).wrap("remove " + p.string()));
  return {};
}

// Drops the first path component of each name, so "pkg/tools/a" lands in tools/a below the
// destination. Nothing is undone on failure or cancellation: files already written stay, and the
// caller decides about them.
Result<void> extractEntries(zip_t* z, const fs::path& destination, const Context& ctx) {
  std::string dest = fs::path(destination).lexically_normal().string();
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  std::vector<char> buffer(1 << 20);
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (ctx.done()) return fail(kPreparationCancelled);
    auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (!rawName) return fail(zip_strerror(z));
    std::string name = rawName;
    size_t slash = name.find('/');
    // Skips files outside the top-level folder, such as "README", and the folder's own entry
    // "pkg/".
    if (slash == std::string::npos || slash + 1 == name.size()) continue;
    std::string rest = name.substr(slash + 1);
    // Joined as text: an absolute rest must stay below the destination too.
    std::string target = fs::path(dest + "/" + rest).lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // The slash in the prefix matters: with dest "/d/x.new", the name "pkg/../x.new2/f" becomes
    // "/d/x.new2/f", which a test without the slash would accept.
    if (target != dest && !target.starts_with(dest + "/")) return fail("illegal zip path " + name);

    EntryMode mode = entryMode(z, index, name);
    if (mode.directory) {
      if (auto made = makeDirs(target, 0755); !made) return fail(made.error());
      continue;
    }
    if (auto made = makeDirs(fs::path(target).parent_path(), 0755); !made)
      return fail(made.error());
    // The mode takes effect only at creation and is narrowed by the umask: 0666 under umask 022
    // gives 0644. A read-only mode such as 0444 does not stop writes through this descriptor.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    mode.perm);
    if (fd < 0) return fail(systemError("open " + target, errno));
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f) {
      ::close(fd);
      return fail(Error(zip_strerror(z)).wrap("open " + name));
    }
    // Read and write errors are held here instead of returned, so that both the entry and the
    // descriptor are closed first. The first error wins.
    std::optional<Error> failure;
    for (;;) {
      zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
      if (n < 0) {
        failure = Error(zip_file_strerror(f)).wrap("read " + name);
        break;
      }
      if (n == 0) break;
      const char* p = buffer.data();
      auto left = static_cast<size_t>(n);
      // write may take less than asked: after 600000 of 1048576 bytes, p has moved on and 448576
      // remain. An interrupted call is repeated with both unchanged.
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          failure = systemError("write " + target, errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (failure) break;
    }
    zip_fclose(f);
    if (::close(fd) != 0 && !failure) failure = systemError("close " + target, errno);
    if (failure) return fail(*failure);
  }
  return {};
}

}  // namespace

PortableSetting currentPortableSetting() {
  PortableSetting s;
  s.dataDir = platform::kestruneHome();
  if (auto dir = platform::executableDir()) s.executableDir = *dir;
  s.zipOverride = platform::getEnv(kPortableZipVariable);
  return s;
}

std::string preferredPortableName() { return std::string("kestrune-") + kPackagePlatform + ".zip"; }

Result<fs::path> bundledPortableZip(const fs::path& executableDir, const std::string& zipOverride) {
  // With an override set there is no fallback: a missing file is an error even when a package lies
  // beside the executable.
  if (!zipOverride.empty()) {
    if (auto st = statEntry(zipOverride, false); !st) return fail(st.error());
    return fs::path(zipOverride);
  }
  if (executableDir.empty()) return fail("executable directory unknown");
  std::string preferred = preferredPortableName();
  std::string prefix = std::string("kestrune-portable-") + kPackagePlatform + "-";
  fs::path places[] = {executableDir, (executableDir / ".." / "Resources").lexically_normal()};
  for (const auto& dir : places) {
    fs::path candidate = dir / preferred;
    if (statEntry(candidate, false)) return candidate;
    std::error_code ec;
    std::vector<std::string> versioned;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".zip"))
        versioned.push_back(name);
    }
    if (!versioned.empty()) {
      // Names compare byte by byte, so one ending in "1.9.zip" sorts after "1.10.zip" and is
      // taken.
      std::sort(versioned.begin(), versioned.end());
      return dir / versioned.back();
    }
  }
  return fail("no portable runtime package beside " + executableDir.string());
}

Result<fs::path> CompanyPortableCache::prepare(const fs::path& archive, const fs::path& dataDir,
                                               const PortablePreparer& prepareFn) {
  // The lock stays held while prepareFn runs, so that function must not call back into this cache:
  // the mutex is not recursive.
  std::lock_guard lock(mu_);
  auto st = statEntry(archive, true);
  if (!st) return fail(st.error());
  CompanyPortableKey key{archive.string(), dataDir.string(), st->size, st->modifiedNanos};
  // A matching key is not enough: launchReady must still pass for the root, otherwise the
  // preparation runs again. If that fails, the former entry stays.
  if (hasKey_ && key == key_ && !root_.empty() && launchReady(root_)) return root_;
  auto root = prepareFn(archive, dataDir);
  if (!root) return fail(root.error());
  key_ = key;
  hasKey_ = true;
  root_ = *root;
  return root_;
}

void CompanyPortableCache::invalidate(const fs::path& root) {
  std::lock_guard lock(mu_);
  if (root_.empty() || root_ != root) return;
  // The archive path in key_ may be relative, so it is made absolute to find the record. This must
  // happen before key_ is reset, since both paths come from it.
  if (auto abs = absoluteClean(key_.archive)) {
    std::error_code ec;
    fs::remove(companyCheckPath(key_.home, abs->string()), ec);
  }
  hasKey_ = false;
  key_ = {};
  root_.clear();
}

CompanyPortableCache& companyPortableCache() {
  static CompanyPortableCache cache;
  return cache;
}

Result<fs::path> ensureCompanyPortable(const PortableSetting& setting) {
  auto archive = bundledPortableZip(setting.executableDir, setting.zipOverride);
  if (!archive) return fail(kPackageMissing);
  return companyPortableCache().prepare(*archive, setting.dataDir, prepareCompanyPortable);
}

Result<fs::path> ensureCompanyPortable() { return ensureCompanyPortable(currentPortableSetting()); }

Result<fs::path> ensureCompanyPortable(const Context& ctx) {
  PortableSetting setting = currentPortableSetting();
  auto archive = bundledPortableZip(setting.executableDir, setting.zipOverride);
  if (!archive) return fail(kPackageMissing);
  return companyPortableCache().prepare(
      *archive, setting.dataDir, [&ctx](const fs::path& a, const fs::path& dataDir) {
        // Capturing ctx by reference works because prepare calls this before it returns and does
        // not store it. Waiting for the cache's lock does not watch ctx.
        return prepareCompanyPortableChecked(a, dataDir, validateCompanyRuntime, ctx);
      });
}

Result<fs::path> prepareCompanyPortable(const fs::path& archive, const fs::path& dataDir) {
  return prepareCompanyPortableChecked(archive, dataDir, validateCompanyRuntime);
}

Result<fs::path> prepareCompanyPortableChecked(const fs::path& archive, const fs::path& dataDir,
                                               const PortableVerifier& verify, const Context& ctx) {
  auto stamp = companyArchiveStamp(archive);
  if (!stamp) return fail(stamp.error());
  if (fs::path cached = cachedCompanyRuntime(dataDir, *stamp); !cached.empty()) return cached;

  std::error_code ec;
  // Removed ahead of the steps that can fail, so that the old record does not speak for a root
  // whose preparation then fails.
  fs::remove(companyCheckPath(dataDir, stamp->path), ec);

  std::string buffer;
  auto digest = sha256FileHex(archive, buffer);
  if (!digest) return fail(digest.error());
  fs::path tools = dataDir / "company-runtime" / "tools";
  fs::path root = tools / *digest;

  // An archive that was only touched or copied has the same digest, so its root is found here and,
  // if it verifies, just recorded again.
  if (!verify(root)) {
    // Extraction does not look at the symlink flag and would write a link entry as a plain file,
    // so links are refused beforehand.
    if (auto ok = verifyCompanyZip(archive); !ok) return fail(ok.error());
    fs::path staging = root;
    // Appends to the last component without a separator, so staging sits beside root and the
    // rename stays within one directory.
    staging += ".new";
    if (auto ok = unzipGreen(archive, staging, ctx); !ok) {
      if (ctx.done()) removeAll(staging);
      return fail(ok.error());
    }
    if (auto ok = verify(staging); !ok) {
      removeAll(staging);
      return fail(ok.error());
    }
    if (auto made = makeDirs(tools, 0700); !made) return fail(made.error());
    // A directory cannot be renamed onto one that is not empty, so the rejected root has to go
    // first.
    removeAll(root);
    fs::rename(staging, root, ec);
    if (ec) return fail(Error(ec.message()).wrap("rename " + staging.string()));
  }
  recordCompanyRuntime(dataDir, *stamp, *digest, root);
  return root;
}

Result<void> verifyCompanyZip(const fs::path& archive) {
  auto z = openZip(archive);
  if (!z) return fail(z.error());
  zip_int64_t count = zip_get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return fail(zip_strerror(z->get()));
    if (entryMode(z->get(), static_cast<zip_uint64_t>(i), name).symlink) return fail(kZipHasSymlink);
  }
  return {};
}

Result<void> unzipGreen(const fs::path& archive, const fs::path& destination, const Context& ctx) {
  // Opened before the destination is emptied, so an archive that cannot be opened leaves the old
  // contents alone.
  auto z = openZip(archive);
  if (!z) return fail(z.error());
  removeAll(destination);
  if (auto made = makeDirs(destination, 0755); !made) return fail(made.error());
  return extractEntries(z->get(), destination, ctx);
}

}  // namespace kestrune::runtime
