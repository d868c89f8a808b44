// Image previews: any PNG, JPEG, GIF or WebP of bounded size in, a PNG data
// URL fitted into 1,200 x 1,200 out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "media/image.h"

namespace kestrune::media {

// Source images may hold at most this many pixels (width x height).
inline constexpr std::int64_t kPreviewPixelLimit = 25'165'824;
inline constexpr std::int64_t kPreviewBox = 1'200;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// The preview as the page receives it. The data URL is shared, not copied,
// between the cache and every caller that gets it.
struct ImagePreview {
  std::shared_ptr<const std::string> dataUrl;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

enum class PreviewFailure {
  unsupportedFormat,  // not one of the four formats, or the header is unreadable
  tooManyPixels,      // a side below 1 or more than kPreviewPixelLimit pixels
  damaged,            // the decoder failed
  encodeFailed,       // the PNG could not be written
};

// True when 1 <= width, 1 <= height and width <= limit / height.
bool withinPixelLimit(std::int64_t width, std::int64_t height);

// Where the time of one preview went, for benchmarks.
struct PreviewStageTimes {
  std::chrono::nanoseconds decode{}, scale{}, encode{}, base64{};
};

// Buffers re-used from one preview to the next; touching fresh memory costs
// more here than decoding into memory that was used before.
struct PreviewScratch {
  Image decoded;
  Image scaled;
  std::string png;
  // Gives back buffers larger than keep bytes, so that one huge image does
  // not stay resident.
  void trim(size_t keep);
};

std::expected<ImagePreview, PreviewFailure> renderPreview(std::string_view bytes,
                                                          PreviewScratch& scratch,
                                                          PreviewStageTimes* times = nullptr);

}  // namespace kestrune::media
