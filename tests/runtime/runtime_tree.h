// Builders for runtime roots and packages in tests: a root with every
// start-up file and a manifest of its files, and zip archives of any shape.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "runtime/platform_names.h"
#include "runtime/tool_check.h"

namespace kestrune::runtime::test {

namespace fs = std::filesystem;

// Plain writes: test trees need no crash safety, and syncing each file is slow.
inline void writeText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path.string());
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("write " + path.string());
}

// Writes the start-up files (the interpreter well above 1024 bytes) plus the
// extra files, and a manifest listing them all.
inline void makeRoot(const fs::path& root, const std::map<std::string, std::string>& extra = {}) {
  for (const auto& rel : companyRuntimeRequired())
    writeText(root / rel, rel == kInterpreterPath ? std::string(4096, 'p') : "# " + rel + "\n",
              0755);
  for (const auto& [rel, text] : extra) writeText(root / rel, text);
  json::object files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).string();
    if (rel == kManifestName) continue;
    files[rel] = *sha256FileHex(it->path());
  }
  json::object m{{"protocol_version", 1},
                 {"platform", kManifestPlatform},
                 {"arch", kManifestArch},
                 {"files", files}};
  writeText(root / kManifestName, toJson(m, JsonStyle{2, false}));
}

inline json::object readManifest(const fs::path& root) {
  return parseJson(*readFile(root / kManifestName))->as_object();
}

inline void writeManifest(const fs::path& root, const json::value& m) {
  writeText(root / kManifestName, toJson(m));
}

struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = S_IFREG | 0644;  // S_IFLNK marks a symbolic link, S_IFDIR a folder
};

inline void writeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error("zip add " + e.name);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// A zip of the directory under one top-level folder, with modes kept.
inline void zipDirectory(const fs::path& dir, const fs::path& zipPath,
                         const std::string& top = "kestrune-runtime") {
  std::vector<ZipEntry> entries;
  entries.push_back({top + "/", "", S_IFDIR | 0755});
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string rel = top + "/" + fs::relative(p, dir).string();
    if (S_ISDIR(st.st_mode)) entries.push_back({rel + "/", "", st.st_mode});
    else entries.push_back({rel, *readFile(p), st.st_mode});
  }
  writeZip(zipPath, entries);
}

}  // namespace kestrune::runtime::test
