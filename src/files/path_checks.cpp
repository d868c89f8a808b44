// Relative paths a call may name, and link checks below a confined root.
#include "files/path_checks.h"

#include <algorithm>
#include <cctype>

namespace kestrune::files {
namespace {

// Counted in bytes of the path as passed, not in characters: 512 is accepted and 513 refused.
constexpr size_t kMaxRelativePath = 512;

// Tests only the part before the first dot, upper-cased, so "nul.tar.gz" is reserved as "NUL"
// while "console" passes.
bool reservedName(std::string_view element) {
  std::string stem(element.substr(0, element.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The length test comes first so that stem[3] exists. "com1.txt" is caught; "COM0" and "COM10"
  // are not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool validIdentifier(std::string_view id) {
  if (id.size() < 32 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> relativePath(std::string_view path, bool listing) {
  // The one way "." is accepted: without listing, the leading-dot rule below refuses it.
  if (listing && (path.empty() || path == ".")) return std::string(".");
  // The explicit length 3 puts the NUL byte into the searched set; taken as a plain C string, the
  // literal would end before it.
  if (path.empty() || path.size() > kMaxRelativePath || path.front() == '/' ||
      path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return fail("invalid_relative_path");
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view element =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty test must come first, because front() and back() need a character. It refuses
    // "a//b" and "a/"; the leading-dot test refuses ".." as well as names like ".git".
    if (element.empty() || element.front() == '.' || element.back() == '.' ||
        element.back() == ' ')
      return fail("invalid_relative_path");
    for (unsigned char c : element)
      if (c < 0x20 || c == 0x7F) return fail("invalid_relative_path");
    if (reservedName(element)) return fail("reserved_path");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

// Examines each growing prefix from the root down: "a/b/c" is checked as "a", "a/b" and "a/b/c",
// so a link in a parent is found before anything beneath it is examined.
Result<void> noLinks(const platform::ConfinedRoot& root, std::string_view path, bool writing) {
  if (path == ".") return {};
  size_t end = 0;
  for (;;) {
    size_t slash = path.find('/', end);
    bool last = slash == std::string_view::npos;
    std::string_view prefix = last ? path : path.substr(0, slash);
    auto examined = root.examine(prefix);
    if (!examined) return fail("path_unavailable");
    if (!*examined) {
      // A write may name a last element that does not exist yet; a missing parent fails for reads
      // and writes alike.
      if (last && writing) return {};
      return fail("path_unavailable");
    }
    const auto& info = **examined;
    if (info.type == platform::FileType::symlink || info.reparsePoint)
      return fail("links_not_allowed");
    if (last) return {};
    end = slash + 1;
  }
}

Result<platform::File> openRead(const platform::ConfinedRoot& root, std::string_view path) {
  return root.openRead(path);
}

bool singleLink(const platform::File& file) {
  // When the file's information cannot be read, the answer is false, the same as for a file with
  // several links.
  auto info = file.info();
  return info && singleLink(*info);
}

bool singleLink(const platform::FileInfo& info) { return info.links == 1 && !info.reparsePoint; }

}  // namespace kestrune::files
