/*
 * Unpacks a zip held in memory into two tables, file contents by name and a set of directory
 * names, in one pass over the entries. An entry that cannot be listed, opened or read fails the
 * whole open, so no partly read archive is returned. The zip handle lives only as long as that
 * pass, and lookups use the tables alone.
 */
#include "localui/archive.h"

#include <zip.h>

#include <memory>

#include "base/sha256.h"
#include "base/utf8.h"

namespace kestrune::localui {

bool isValidArchivePath(std::string_view name) {
  if (name.empty() || !isValidUtf8(name)) return false;
  // Checks one element per turn: "a/b" passes "a", then "b", and is accepted, while "/a", "a//b"
  // and "a/" each yield an empty element and are refused.
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view element =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

std::string zipErrorText(zip_error_t* error) {
  // Copied because the error owns its text, which zip_error_fini may release.
  std::string text = zip_error_strerror(error);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

Result<Archive> Archive::open(std::string_view zipBytes) {
  zip_error_t error;
  zip_error_init(&error);
  // libzip refuses an empty buffer source outright; an empty archive is
  // damaged all the same, so let it report that in its own words.
  zip_source_t* source = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
  if (!source) {
    std::string text = "zip: " + zipErrorText(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and frees it when discarded.
    zip_source_free(source);
    std::string text = "zip: " + zipErrorText(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);

  Archive archive;
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return fail("zip: " + std::string(zip_strerror(zip.get())));
    std::string_view name(st.name);
    bool dir = !name.empty() && name.back() == '/';
    // The slash must go before the path check, which would refuse the empty element after it.
    if (dir) name.remove_suffix(1);
    // Entries that no request could name are left out rather than trusted.
    if (!isValidArchivePath(name)) continue;
    // Records each parent, since an archive need not list its directories: "a/b/c.js" adds "a" and
    // "a/b".
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
      archive.dirs_.emplace(name.substr(0, slash));
    if (dir) {
      archive.dirs_.emplace(name);
      continue;
    }
    ArchiveFile file;
    if (st.valid & ZIP_STAT_MTIME) file.modTime = static_cast<std::int64_t>(st.mtime);
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) return fail("zip: " + std::string(zip_strerror(zip.get())));
    if (st.valid & ZIP_STAT_SIZE) file.data.reserve(static_cast<size_t>(st.size));
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
      if (n < 0) return fail("zip: " + std::string(zip_file_strerror(entry.get())));
      if (n == 0) break;
      file.data.append(buf, static_cast<size_t>(n));
    }
    // The tag depends on the content alone, so a changed name or time keeps it. The quotes are
    // part of the HTTP tag syntax.
    file.etag = "\"" + sha256Hex(file.data).substr(0, 32) + "\"";
    // When a name occurs twice, the later entry wins.
    archive.files_.insert_or_assign(std::string(name), std::move(file));
  }
  return archive;
}

const ArchiveFile* Archive::file(std::string_view name) const {
  auto it = files_.find(std::string(name));
  return it == files_.end() ? nullptr : &it->second;
}

// Names are stored without a trailing slash, so "a" can match but "a/" and the empty name do not.
bool Archive::isDirectory(std::string_view name) const { return dirs_.count(std::string(name)) != 0; }

}  // namespace kestrune::localui
