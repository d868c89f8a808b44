// The runtime bridge's way to the artifact functions below the app: checking
// an output file before it is revealed, image previews, and transfers to and
// from the company server. The one place that wires them in.
#pragma once

#include <cstdint>
#include <string>

#include "app/runtime_bridge.h"
#include "base/error.h"

namespace kestrune::app {

// Shown while this desktop has no artifact functions.
inline constexpr const char* kArtifactsUnavailable = "此客户端暂不支持成果文件的预览、定位和传输";

struct RuntimePreview {
  std::string dataURL;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The checked absolute path of a reported output file of the workspace.
Result<std::string> checkRuntimeArtifact(const std::string& workspace, const std::string& path,
                                         const std::string& sha256, bool reported);
Result<RuntimePreview> previewRuntimeArtifact(const std::string& workspace, const std::string& path,
                                              const std::string& sha256);
// "upload_artifact" and "import_attachment".
RuntimeOutcome transferRuntimeFile(const std::string& nonce, const std::string& address,
                                   const std::string& action, const std::string& payload);

}  // namespace kestrune::app
