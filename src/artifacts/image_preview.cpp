/*
 * Turns an image file of the workspace into a preview. The checks on arguments, extension and
 * location run first and without a slot; then a Slot limits how many previews run at once and
 * lends the buffers for reading and rendering. The file is read and hashed even when its preview
 * is cached, because the cache is consulted only after the digest matches. The semaphore, the pool
 * and the cache are shared between calls.
 */
#include "artifacts/image_preview.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "artifacts/containment.h"
#include "artifacts/texts.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "media/preview_cache.h"

namespace kestrune::artifacts {
namespace {

using Clock = std::chrono::steady_clock;

// Buffers kept between previews. There are never more in use than preview
// slots; buffers above kKeepBytes are given back after use so that one very
// large image does not stay resident.
constexpr size_t kKeepBytes = 8 * 1024 * 1024;

struct Scratch {
  std::string file;
  media::PreviewScratch render;
};

std::counting_semaphore<kPreviewSlots> slots(kPreviewSlots);
std::mutex poolMu;
// Guarded by poolMu. Holds at most kPreviewSlots entries, since a new one is made only by a slot
// holder that finds the pool empty.
std::vector<std::unique_ptr<Scratch>> pool;

// One preview slot and one set of buffers, both given back on every way out.
class Slot {
 public:
  Slot() {
    // Waits before taking the lock, so a holder that is finishing can still reach the pool.
    slots.acquire();
    std::lock_guard lock(poolMu);
    if (!pool.empty()) {
      scratch_ = std::move(pool.back());
      pool.pop_back();
    }
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
  }
  ~Slot() {
    // clear() may keep the capacity, so swapping with an empty string is what gives the memory
    // back.
    if (scratch_->file.capacity() > kKeepBytes) std::string().swap(scratch_->file);
    scratch_->render.trim(kKeepBytes);
    {
      std::lock_guard lock(poolMu);
      pool.push_back(std::move(scratch_));
    }
    // Released only after the buffers are back; otherwise the next holder could find the pool
    // empty and allocate a further set.
    slots.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Scratch& scratch() { return *scratch_; }

 private:
  std::unique_ptr<Scratch> scratch_;
};

// Looks at the name alone, so a wrong extension is refused before the file is opened.
bool previewExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

const char* failureText(media::PreviewFailure failure) {
  switch (failure) {
    case media::PreviewFailure::unsupportedFormat:
      return text::kImageUnsupported;
    case media::PreviewFailure::tooManyPixels:
      return text::kImageTooManyPixels;
    case media::PreviewFailure::damaged:
      return text::kImageDamaged;
    case media::PreviewFailure::encodeFailed:
      return text::kImagePreviewFailed;
  }
  // Reached only for a value outside the enumerators.
  return text::kImagePreviewFailed;
}

}  // namespace

json::object runtimeImagePreviewJson(const RuntimeImagePreview& preview) {
  json::object out;
  // A missing URL becomes an empty string, not null.
  out["data_url"] = preview.dataUrl ? json::string(*preview.dataUrl) : json::string();
  out["width"] = preview.width;
  out["height"] = preview.height;
  return out;
}

Result<RuntimeImagePreview> previewRuntimeImage(const std::string& workspace,
                                                const std::string& path, const std::string& digest,
                                                PreviewTimings* timings) {
  auto expected = hexDecode(digest);
  if (!expected || expected->size() != 32) return fail(text::kImageDigestMissing);
  namespace fs = std::filesystem;
  if (workspace.empty() || !fs::path(workspace).is_absolute() || !fs::path(path).is_absolute())
    return fail(text::kImageNotInWorkspace);
  if (!previewExtension(path)) return fail(text::kImageUnsupported);
  auto found = locateInside(
      workspace, path,
      {text::kWorkspaceUnavailable, text::kImageNotSynced, text::kImageNotInWorkspace});
  if (!found) return fail(found.error());

  // Taken after the cheap checks, so requests they reject do not wait, and held until the function
  // returns.
  Slot slot;
  Scratch& scratch = slot.scratch();
  // Started once the slot is held, so the wait for it is not counted.
  auto started = Clock::now();
  auto file = openLocated(*found, text::kWorkspaceUnavailable, text::kImageNotReachable);
  if (!file) return fail(file.error());
  auto info = file->info();
  if (!info || info->type != platform::FileType::regular) return fail(text::kImageUnreadable);
  // A negative size turns into a huge unsigned number and is refused here too.
  if (static_cast<std::uint64_t>(info->size) > kPreviewFileLimit) return fail(text::kImageTooLarge);
  if (readLimited(*file, kPreviewFileLimit, static_cast<size_t>(info->size), scratch.file) !=
      ReadOutcome::ok)
    return fail(text::kImageReadFailed);
  file->close();

  Sha256Digest actual = sha256(scratch.file);
  if (timings) timings->readAndHash = Clock::now() - started;
  if (std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()) != *expected)
    return fail(text::kImageDigestDiffers);

  std::string key = found->workspace;
  // Paths cannot contain a zero byte, so it keeps the parts apart: "/a" with "/b/c" and "/a/b"
  // with "/c" give different keys.
  key += '\0';
  key += found->path;
  key += '\0';
  key += digestHex(actual);
  auto& cache = media::runtimePreviewCache();
  if (auto hit = cache.get(key)) {
    if (timings) timings->cached = true;
    return *hit;
  }
  auto preview =
      media::renderPreview(scratch.file, scratch.render, timings ? &timings->render : nullptr);
  if (!preview) return fail(failureText(preview.error()));
  // Only successful previews are stored, so a failed one is tried anew on the next call.
  cache.put(key, *preview);
  return *preview;
}

}  // namespace kestrune::artifacts
