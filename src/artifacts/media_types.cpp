/*
 * Maps file name extensions to media types and back through one constant table. Both directions
 * scan it from the top and return the first match, ignoring ASCII case, so the order of the rows
 * decides which extension a type gets. Neither looks at file contents, and an empty string means
 * that there was no match.
 */
#include "artifacts/media_types.h"

#include <array>

#include "base/json.h"

namespace kestrune::artifacts {
namespace {

// One row: the extension with its dot and in lower case, and the type without parameters. The
// views point at string literals, so they stay valid for the whole run.
struct Entry {
  std::string_view extension;
  std::string_view type;
};

// Where a type has several extensions, the first one listed is the one an
// unnamed download gets. The four image types are fixed by the preview and
// upload rules; the rest is what Windows registers for common office,
// media and archive files.
constexpr std::array kTable = {
    Entry{".png", "image/png"},
    Entry{".jpg", "image/jpeg"},
    Entry{".jpeg", "image/jpeg"},
    Entry{".jpe", "image/jpeg"},
    Entry{".gif", "image/gif"},
    Entry{".webp", "image/webp"},
    Entry{".svg", "image/svg+xml"},
    Entry{".bmp", "image/bmp"},
    Entry{".ico", "image/x-icon"},
    Entry{".tif", "image/tiff"},
    Entry{".tiff", "image/tiff"},
    Entry{".avif", "image/avif"},
    Entry{".heic", "image/heic"},
    Entry{".txt", "text/plain"},
    Entry{".log", "text/plain"},
    Entry{".md", "text/markdown"},
    Entry{".csv", "text/csv"},
    Entry{".html", "text/html"},
    Entry{".htm", "text/html"},
    Entry{".css", "text/css"},
    Entry{".js", "text/javascript"},
    Entry{".mjs", "text/javascript"},
    Entry{".xml", "text/xml"},
    Entry{".json", "application/json"},
    Entry{".pdf", "application/pdf"},
    Entry{".zip", "application/zip"},
    Entry{".gz", "application/gzip"},
    Entry{".tar", "application/x-tar"},
    Entry{".7z", "application/x-7z-compressed"},
    Entry{".rar", "application/vnd.rar"},
    Entry{".rtf", "application/rtf"},
    Entry{".doc", "application/msword"},
    Entry{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Entry{".xls", "application/vnd.ms-excel"},
    Entry{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Entry{".ppt", "application/vnd.ms-powerpoint"},
    Entry{".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Entry{".odt", "application/vnd.oasis.opendocument.text"},
    Entry{".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    Entry{".wasm", "application/wasm"},
    Entry{".mp3", "audio/mpeg"},
    Entry{".wav", "audio/wav"},
    Entry{".ogg", "audio/ogg"},
    Entry{".m4a", "audio/mp4"},
    Entry{".flac", "audio/flac"},
    Entry{".mp4", "video/mp4"},
    Entry{".webm", "video/webm"},
    Entry{".mov", "video/quicktime"},
    Entry{".avi", "video/x-msvideo"},
    Entry{".mkv", "video/x-matroska"},
};

// The result is a view into the argument, so it is valid only as long as that text. " text/html ;
// charset=utf-8" gives "text/html".
std::string_view withoutParameters(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type;
}

}  // namespace

std::string mediaTypeForPath(std::string_view path) {
  // Both separators count, and the directory is cut off first so that a dot in it is not taken for
  // an extension: "v1.2/readme" gives an empty string.
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot counts: "a.tar.gz" is looked up as ".gz". A name such as ".png" is all
  // extension and matches too.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view extension = name.substr(dot);
  for (const auto& entry : kTable)
    if (asciiEqualFold(entry.extension, extension)) return std::string(entry.type);
  return {};
}

std::string extensionForMediaType(std::string_view mediaType) {
  // image/jpeg stands in three rows and gives ".jpg", the first of them; application/octet-stream
  // is in no row and gives an empty string.
  std::string_view type = withoutParameters(mediaType);
  for (const auto& entry : kTable)
    if (asciiEqualFold(entry.type, type)) return std::string(entry.extension);
  return {};
}

}  // namespace kestrune::artifacts
