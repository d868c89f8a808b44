// The portable runtime package: finding the archive beside the executable,
// extracting it once into a content-addressed runtime root under the data
// directory, having it verified, and remembering the result so that later
// starts cost a few stats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::runtime {

inline constexpr const char* kPortableZipVariable = "KESTRUNE_DESKTOP_PORTABLE_ZIP";
inline constexpr const char* kPackageMissing =
    "此客户端未包含本地 Python、文档和 FFmpeg 工具包，请安装完整企业客户端；通讯录和员工聊天仍可使用";
inline constexpr const char* kPreparationCancelled = "runtime preparation cancelled";
inline constexpr const char* kZipHasSymlink =
    "企业工具包不得包含符号链接，请使用打包脚本生成的完整工具包";

// What the search and the preparation need to know about this process.
struct PortableSetting {
  std::filesystem::path dataDir;        // the desktop's data directory
  std::filesystem::path executableDir;  // where the package is looked for
  std::string zipOverride;              // value of KESTRUNE_DESKTOP_PORTABLE_ZIP
};

// The setting of the running desktop: its data directory, the executable's
// directory and the environment.
PortableSetting currentPortableSetting();

// The preferred name "kestrune-<platform>.zip".
std::string preferredPortableName();

// Finds the package: the override when set (it must exist), otherwise the
// preferred or the last versioned name in byte order, first in the
// executable's directory, then in "../Resources" beside it.
Result<std::filesystem::path> bundledPortableZip(const std::filesystem::path& executableDir,
                                                 const std::string& zipOverride);

using PortableVerifier = std::function<Result<void>(const std::filesystem::path& root)>;
using PortablePreparer = std::function<Result<std::filesystem::path>(
    const std::filesystem::path& archive, const std::filesystem::path& dataDir)>;

struct CompanyPortableKey {
  std::string archive;  // as found, not made absolute
  std::string home;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  friend bool operator==(const CompanyPortableKey&, const CompanyPortableKey&) = default;
};

// One per process: the last successful preparation. Concurrent callers are
// served one after another, so the second normally takes the first's result.
class CompanyPortableCache {
 public:
  Result<std::filesystem::path> prepare(const std::filesystem::path& archive,
                                        const std::filesystem::path& dataDir,
                                        const PortablePreparer& prepareFn);
  // Forgets the cached root if it is this one, and deletes its archive's
  // record so that the next preparation verifies again.
  void invalidate(const std::filesystem::path& root);

 private:
  std::mutex mu_;
  bool hasKey_ = false;
  CompanyPortableKey key_;
  std::filesystem::path root_;
};

CompanyPortableCache& companyPortableCache();

// The prepared, verified runtime root, or why there is none. The error for a
// package that cannot be found is always kPackageMissing.
Result<std::filesystem::path> ensureCompanyPortable(const PortableSetting& setting);
Result<std::filesystem::path> ensureCompanyPortable();
// The same, stopping between two files of the package once ctx ends (the
// next preparation starts the extraction again).
Result<std::filesystem::path> ensureCompanyPortable(const Context& ctx);

Result<std::filesystem::path> prepareCompanyPortable(const std::filesystem::path& archive,
                                                     const std::filesystem::path& dataDir);
Result<std::filesystem::path> prepareCompanyPortableChecked(
    const std::filesystem::path& archive, const std::filesystem::path& dataDir,
    const PortableVerifier& verify, const Context& ctx = Context::background());

// Refuses archives that hold symbolic link entries.
Result<void> verifyCompanyZip(const std::filesystem::path& archive);

// Extracts everything inside the archive's top-level folder into destination,
// which is emptied first. Entries that would land outside it stop the
// extraction with "illegal zip path <name>".
Result<void> unzipGreen(const std::filesystem::path& archive,
                        const std::filesystem::path& destination,
                        const Context& ctx = Context::background());

}  // namespace kestrune::runtime
