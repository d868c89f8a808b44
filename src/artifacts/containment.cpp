/*
 * Decides whether a path lies beneath the workspace and reads files there within a size limit.
 * locateInside resolves both paths first and compares them only then, and the Located it returns
 * is what openLocated needs to reopen the workspace and open the file by its relative path.
 * readLimited then works on the open handle, so nothing after the check goes back to the absolute
 * path.
 */
#include "artifacts/containment.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestrune::artifacts {

namespace fs = std::filesystem;

Result<std::string> resolveLinks(const std::string& path) {
  if (path.empty()) return fail("empty path");
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  return real.string();
}

std::optional<std::string> relativeInside(const std::string& root, const std::string& target) {
  fs::path rel = fs::path(target).lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  auto first = rel.begin();
  // Whole path elements are compared: from root /w, /w/..a gives "..a" and is inside, while /x
  // gives "../x" and is not.
  if (first != rel.end() && *first == "..") return std::nullopt;
  return rel.generic_string();
}

Result<Located> locateInside(const std::string& workspace, const std::string& path,
                             const LocateTexts& texts) {
  auto root = resolveLinks(workspace);
  if (!root) return fail(texts.workspace);
  auto real = resolveLinks(path);
  if (!real) return fail(texts.path);
  auto relative = relativeInside(*root, *real);
  if (!relative) return fail(texts.outside);
  return Located{std::move(*root), std::move(*real), std::move(*relative)};
}

Result<platform::File> openLocated(const Located& found, const char* rootText,
                                   const char* fileText) {
  auto root = platform::ConfinedRoot::open(found.workspace);
  if (!root) return fail(rootText);
  auto file = root->openRead(found.relative);
  if (!file) return fail(fileText);
  return std::move(*file);
}

ReadOutcome readLimited(platform::File& file, size_t limit, size_t sizeHint, std::string& out) {
  // Room for what the file says it holds and the one byte that tells it grew.
  size_t capacity = std::min(sizeHint, limit) + 1;
  size_t used = 0;
  for (;;) {
    // With limit 10 and hint 4 the capacity goes 5, 10, 11, so it never passes limit + 1, and a
    // used count of 11 means too large.
    if (used == capacity) {
      if (used > limit) break;
      capacity = std::min(capacity * 2, limit + 1);
    }
    // Grows without clearing: the bytes are about to be read over.
    out.resize_and_overwrite(capacity, [](char*, size_t n) { return n; });
    auto got = file.read(out.data() + used, capacity - used);
    if (!got) {
      out.resize(used);
      return ReadOutcome::failed;
    }
    // At least one byte was asked for, so zero bytes mean the end of the file.
    if (*got == 0) break;
    used += *got;
  }
  out.resize(used);
  return used > limit ? ReadOutcome::tooLarge : ReadOutcome::ok;
}

bool validTransferId(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  // No dot or slash passes, so an id can stand as one path element or URL segment.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace kestrune::artifacts
