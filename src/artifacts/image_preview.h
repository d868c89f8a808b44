// Previews of image artifacts: checked like any artifact (inside the
// workspace, of the recorded SHA-256), then decoded, fitted into 1,200 x
// 1,200 and returned as a PNG data URL, with a process-wide cache.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "media/preview.h"

namespace kestrune::artifacts {

using RuntimeImagePreview = media::ImagePreview;

inline constexpr size_t kPreviewFileLimit = 16 * 1024 * 1024;
// Previews computed at once, process-wide.
inline constexpr int kPreviewSlots = 2;

// {"data_url", "width", "height"}
json::object runtimeImagePreviewJson(const RuntimeImagePreview& preview);

// Where the time of one preview went (for benchmarks): opening, reading and
// hashing the file, and the stages of rendering.
struct PreviewTimings {
  std::chrono::nanoseconds readAndHash{};
  media::PreviewStageTimes render;
  bool cached = false;
};

// The digest is compared as bytes, so its letter case does not matter.
Result<RuntimeImagePreview> previewRuntimeImage(const std::string& workspace,
                                                const std::string& path, const std::string& digest,
                                                PreviewTimings* timings = nullptr);

}  // namespace kestrune::artifacts
