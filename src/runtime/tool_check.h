// Verification of a runtime root against its package's manifest, and the
// per-archive record that lets later starts trust a verified root from a
// cheap fingerprint of its start-up files instead of reading every file again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::runtime {

inline constexpr const char* kManifestMissing = "安装包缺少企业运行时清单，请安装完整企业客户端";
inline constexpr const char* kManifestMismatch = "企业运行时与当前系统或协议不匹配";
inline constexpr const char* kRequiredMissing = "企业运行时缺少必要工具：";
inline constexpr const char* kManifestBadPath = "企业运行时清单包含无效路径";
inline constexpr const char* kSymlinkRefused = "企业运行时不允许符号链接";
inline constexpr const char* kUnlistedFile = "企业运行时包含未校验文件：";
inline constexpr const char* kUnreadableFile = "企业运行时文件不可读：";
inline constexpr const char* kDigestMismatchPrefix = "企业运行时校验失败：";
inline constexpr const char* kDigestMismatchSuffix = "；请重新安装";
inline constexpr const char* kListedFileMissing = "企业运行时文件缺失，请重新安装";
inline constexpr const char* kNoInterpreter = "企业客户端缺少可执行的 Python 运行时";
inline constexpr const char* kStartupEntryWrong = "企业运行时启动文件异常：";
inline constexpr const char* kArchiveNotRegular = "企业工具包不是普通文件";
inline constexpr const char* kRecordNotSaved = "企业工具检查结果无法保存";

// "company-runtime-manifest.json" at the top of a runtime root.
struct CompanyManifest {
  std::int64_t protocol = 0;                 // "protocol_version"
  std::string platform;                      // "platform"
  std::string arch;                          // "arch"
  std::map<std::string, std::string> files;  // "files": relative path -> SHA-256
};

// Parses the manifest's shape; values are checked by the full check.
Result<CompanyManifest> parseCompanyManifest(std::string_view text);

// A canonical relative key of "files": forward slashes only, not absolute,
// already clean, not climbing out with "../".
bool validManifestKey(std::string_view key);

// The start-up files every root must list, in their fixed order.
std::vector<std::string> companyRuntimeRequired();

// Full check with 4 hashing workers.
Result<void> validateCompanyRuntime(const std::filesystem::path& root);
Result<void> validateCompanyRuntimeWorkers(const std::filesystem::path& root, int workers);

// The directory can start the runtime: "launch.py" exists (any kind) and the
// interpreter is a regular file of at least 1024 bytes.
bool launchReady(const std::filesystem::path& dir);

struct CompanyToolStamp {
  std::string path;            // absolute archive path, or a root-relative path
  std::int64_t size = 0;
  std::int64_t modified = 0;   // nanoseconds since 1970-01-01 UTC
  std::uint32_t mode = 0;
  friend bool operator==(const CompanyToolStamp&, const CompanyToolStamp&) = default;
};

struct CompanyToolCheck {
  int version = 1;
  std::string platform;
  std::string arch;
  CompanyToolStamp archive;
  std::string digest;
  std::string startup;
  std::int64_t verifiedAt = 0;  // seconds since 1970-01-01 UTC
};

// Absolute path, size, modification time and mode of the archive (links
// followed); fails unless it is a regular file.
Result<CompanyToolStamp> companyArchiveStamp(const std::filesystem::path& archive);

// <home>/company-runtime/tool-checks/<sha256 of the absolute archive path>.json
std::filesystem::path companyCheckPath(const std::filesystem::path& home,
                                       const std::string& absoluteArchive);

// Fingerprint of the root, its start-up files and their folders (metadata
// only) and the manifest's bytes.
Result<std::string> companyStartupStamp(const std::filesystem::path& root);

// The root accepted from the archive's record, or empty.
std::filesystem::path cachedCompanyRuntime(const std::filesystem::path& home,
                                           const CompanyToolStamp& archive);

// Records a verified root; failures are logged, never returned.
void recordCompanyRuntime(const std::filesystem::path& home, const CompanyToolStamp& archive,
                          const std::string& digest, const std::filesystem::path& root);

Result<void> saveCompanyToolCheck(const std::filesystem::path& recordPath,
                                  const CompanyToolCheck& record);

// The record's JSON text (one line, with its line feed).
std::string encodeCompanyToolCheck(const CompanyToolCheck& record);

// Cleans a path into an absolute one without "." or ".." parts or a trailing separator.
Result<std::filesystem::path> absoluteClean(const std::filesystem::path& path);

}  // namespace kestrune::runtime
