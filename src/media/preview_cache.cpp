/*
 * Keeps previews in a list ordered by use, with a hash map from key to list node; both change
 * together under one mutex. A lookup moves its node to the front, and an insertion drops nodes
 * from the back until the total text length fits the limit.
 */
#include "media/preview_cache.h"

namespace kestrune::media {
namespace {

size_t sizeOf(const ImagePreview& preview) { return preview.dataUrl ? preview.dataUrl->size() : 0; }

}  // namespace

std::optional<ImagePreview> RuntimePreviewCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // splice relinks the node and keeps its iterator valid, so index_ needs no update.
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->preview;
}

void RuntimePreviewCache::put(const std::string& key, ImagePreview preview) {
  size_t size = sizeOf(preview);
  if (size > limit_) return;
  std::lock_guard lock(mu_);
  if (auto found = index_.find(key); found != index_.end()) {
    bytes_ -= sizeOf(found->second->preview);
    recent_.erase(found->second);
    index_.erase(found);
  }
  recent_.push_front(Entry{key, std::move(preview)});
  index_.emplace(key, recent_.begin());
  bytes_ += size;
  // Stops at the latest with the new entry alone, which fits. With limit 100, lengths 30 and 60
  // plus a new 40 make 130; dropping the oldest, 60, leaves 70.
  while (bytes_ > limit_) {
    Entry& last = recent_.back();
    bytes_ -= sizeOf(last.preview);
    index_.erase(last.key);
    recent_.pop_back();
  }
}

size_t RuntimePreviewCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t RuntimePreviewCache::entries() const {
  std::lock_guard lock(mu_);
  return recent_.size();
}

void RuntimePreviewCache::clear() {
  std::lock_guard lock(mu_);
  recent_.clear();
  index_.clear();
  bytes_ = 0;
}

RuntimePreviewCache& runtimePreviewCache() {
  static RuntimePreviewCache cache;
  return cache;
}

}  // namespace kestrune::media
