/*
 * Decides whether a reported artifact path may be accepted and returns its resolved location.
 * Cheap checks come first: workspace, absolute path, containment, regular file and digest form;
 * only then is the file opened and hashed. Each refusal carries its own text where the causes
 * differ for the user.
 */
#include "artifacts/artifact_check.h"

#include <filesystem>

#include "artifacts/containment.h"
#include "artifacts/texts.h"
#include "base/hex.h"
#include "base/sha256.h"

namespace kestrune::artifacts {

namespace {

// SHA-256 of the whole file, streamed with no size limit.
Result<std::string> hashFile(platform::File& file) {
  Sha256 hash;
  std::string buffer;
  // Returning n unchanged skips zeroing the 256 KiB buffer; only the bytes actually read are
  // hashed.
  buffer.resize_and_overwrite(256 * 1024, [](char*, size_t n) { return n; });
  for (;;) {
    auto got = file.read(buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    hash.update(buffer.data(), *got);
  }
  return hash.finishHex();
}

}  // namespace

Result<std::string> checkedRuntimeArtifact(const std::string& workspace, const std::string& path,
                                           const std::string& digest, bool unchecked) {
  if (!resolveLinks(workspace)) return fail(text::kWorkspaceUnavailable);
  if (!std::filesystem::path(path).is_absolute()) return fail(text::kArtifactNotInWorkspace);
  auto found = locateInside(workspace, path,
                            {text::kWorkspaceUnavailable, text::kArtifactMovedOrElsewhere,
                             text::kArtifactOnOriginalComputer});
  if (!found) return fail(found.error());

  std::error_code ec;
  if (!std::filesystem::is_regular_file(found->path, ec)) return fail(text::kArtifactMissing);

  if (digest.empty()) {
    // Only an empty digest takes this way out; with a digest present the hash is compared even if
    // unchecked is set.
    if (unchecked) return found->path;
    return fail(text::kArtifactWithoutDigest);
  }
  auto bytes = hexDecode(digest);
  // SHA-256 is 32 bytes, or 64 hexadecimal digits, so a malformed digest is reported apart from a
  // differing file.
  if (!bytes || bytes->size() != 32) return fail(text::kArtifactDigestInvalid);

  auto file = openLocated(*found, text::kArtifactUnreadable, text::kArtifactUnreadable);
  if (!file) return fail(file.error());
  auto info = file->info();
  // The type is checked again on the open file, since the path may have been replaced after the
  // first check.
  if (!info || info->type != platform::FileType::regular) return fail(text::kArtifactUnreadable);
  auto actual = hashFile(*file);
  if (!actual || *actual != digest) return fail(text::kArtifactVersionDiffers);
  return found->path;
}

}  // namespace kestrune::artifacts
