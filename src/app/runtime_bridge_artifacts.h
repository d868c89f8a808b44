// The runtime bridge's way to the artifact functions below the app: checking
// an output file before it is revealed, image previews, and transfers to and
// from the company server. The one place that wires them in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/runtime_bridge.h"
#include "base/error.h"

namespace kestrune::app {

class App;

struct RuntimePreview {
  std::shared_ptr<const std::string> dataURL;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The checked absolute path of a reported output file of the workspace.
Result<std::string> checkRuntimeArtifact(const std::string& workspace, const std::string& path,
                                         const std::string& sha256, bool reported);
Result<RuntimePreview> previewRuntimeArtifact(const std::string& workspace, const std::string& path,
                                              const std::string& sha256);
// "upload_artifact" and "import_attachment", with the session of this page
// connection checked under the App's company lock before every request and
// before the result is used.
RuntimeOutcome transferRuntimeFile(App& app, const std::string& nonce, const std::string& address,
                                   const std::string& action, const std::string& payload);

}  // namespace kestrune::app
