// The process-wide cache of image previews, bounded by the total length of
// their data URLs and evicting the least recently used first.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "media/preview.h"

namespace kestrune::media {

inline constexpr size_t kPreviewCacheLimit = 33'554'432;  // bytes of data URL text

class RuntimePreviewCache {
 public:
  explicit RuntimePreviewCache(size_t limit = kPreviewCacheLimit) : limit_(limit) {}

  // The cached preview, now the most recently used.
  std::optional<ImagePreview> get(const std::string& key);
  // Stores a preview as the most recently used, replacing one under the same
  // key; a preview larger than the whole limit is not stored.
  void put(const std::string& key, ImagePreview preview);

  size_t bytes() const;
  size_t entries() const;
  void clear();

 private:
  struct Entry {
    std::string key;
    ImagePreview preview;
  };
  mutable std::mutex mu_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
  size_t limit_;
};

RuntimePreviewCache& runtimePreviewCache();

}  // namespace kestrune::media
