/*
 * Reads artifacts out of the workspace for forwarding and stores received attachments in it.
 * Reading goes from the digest and path checks through locateInside, openLocated and readLimited,
 * and hands out the bytes only when their SHA-256 equals the expected one. Saving cleans the name,
 * checks the thread id before it becomes part of a path, and does its file work through the
 * confined root. That root and the workspace string must denote the same directory, since the
 * string only builds the returned path.
 */
#include "artifacts/forward_files.h"

#include <filesystem>

#include "artifacts/containment.h"
#include "artifacts/texts.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace kestrune::artifacts {

namespace fs = std::filesystem;

json::object runtimeForwardFileJson(const RuntimeForwardFile& file) {
  json::object out;
  out["path"] = file.path;
  out["size"] = file.size;
  out["sha256"] = file.sha256;
  return out;
}

Result<std::string> readForwardArtifact(const std::string& workspace, const std::string& path,
                                        const std::string& digest) {
  auto expected = hexDecode(digest);
  if (!expected || expected->size() != 32 || !fs::path(workspace).is_absolute() ||
      !fs::path(path).is_absolute())
    return fail(text::kForwardNeedsDigest);
  auto found = locateInside(
      workspace, path,
      {text::kWorkspaceUnavailable, text::kForwardNotSynced, text::kForwardNotInWorkspace});
  if (!found) return fail(found.error());

  auto file = openLocated(*found, text::kWorkspaceUnavailable, text::kForwardUnreadable);
  if (!file) return fail(file.error());
  auto info = file->info();
  // The order matters: sizes of zero or less are refused before the cast to unsigned.
  if (!info || info->type != platform::FileType::regular || info->size <= 0 ||
      static_cast<std::uint64_t>(info->size) > kForwardLimit)
    return fail(text::kForwardSizeOutOfRange);
  std::string bytes;
  // The limit and the empty case are tested again here, since the file can grow or shrink after
  // info was taken.
  if (readLimited(*file, kForwardLimit, static_cast<size_t>(info->size), bytes) !=
          ReadOutcome::ok ||
      bytes.empty())
    return fail(text::kForwardReadFailed);
  Sha256Digest actual = sha256(bytes);
  if (std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()) != *expected)
    return fail(text::kForwardChanged);
  return bytes;
}

std::string cleanAttachmentName(std::string_view name) {
  std::string text = toValidUtf8(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  // "..\a\re:port?.txt" leaves "re:port?.txt" here and becomes "re_port_.txt" below; "dir/" leaves
  // nothing and becomes "attachment".
  if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  for (char& c : text) {
    // Unsigned, so the bytes of non-ASCII characters, 0x80 and up, do not count as control
    // characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  size_t begin = text.find_first_not_of(". ");
  if (begin == std::string::npos) return "attachment";
  size_t end = text.find_last_not_of(". ");
  text = text.substr(begin, end - begin + 1);
  // A long name is replaced, not cut, so no UTF-8 character is split; with the 32 digits and the
  // hyphen in front, the saved file name has at most 213 bytes.
  if (text.size() > 180) return "attachment";
  return text;
}

Result<RuntimeForwardFile> saveForwardAttachment(const platform::ConfinedRoot& root,
                                                 const std::string& workspace,
                                                 const std::string& threadId, std::string_view name,
                                                 std::string_view bytes) {
  std::string cleaned = cleanAttachmentName(name);
  // The process's random source ends the process when it fails, so no name
  // is ever made from anything weaker.
  std::string unique = randomHex(16);
  if (unique.size() != 32) return fail(text::kAttachmentCreateFailed);
  if (!validTransferId(threadId)) return fail(text::kThreadIdInvalid);
  if (auto info = root.examine(threadId);
      info && *info && (*info)->type == platform::FileType::symlink)
    return fail(text::kThreadDirIsLink);
  std::string directory = threadId + "/inbound";
  if (!root.makeDirectories(directory, 0700)) return fail(text::kAttachmentDirFailed);
  std::string relative = directory + "/" + unique + "-" + cleaned;
  auto file = root.createExclusive(relative, 0600);
  if (!file) return fail(text::kAttachmentSaveFailed);
  auto written = file->writeAll(bytes);
  // The file is closed even after a failed write, and a failure of either step leads to its
  // removal, since a write error may first show on closing.
  auto closed = file->close();
  if (!written || !closed) {
    (void)root.remove(relative);
    return fail(text::kAttachmentWriteFailed);
  }
  return RuntimeForwardFile{(fs::path(workspace) / threadId / "inbound" / (unique + "-" + cleaned))
                                .lexically_normal()
                                .string(),
                            static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes)};
}

}  // namespace kestrune::artifacts
