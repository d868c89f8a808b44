#include "app/runtime_bridge_artifacts.h"

namespace kestrune::app {

Result<std::string> checkRuntimeArtifact(const std::string&, const std::string&, const std::string&,
                                         bool) {
  return fail(kArtifactsUnavailable);
}

Result<RuntimePreview> previewRuntimeArtifact(const std::string&, const std::string&,
                                              const std::string&) {
  return fail(kArtifactsUnavailable);
}

RuntimeOutcome transferRuntimeFile(const std::string&, const std::string&, const std::string&,
                                   const std::string&) {
  return {{}, Error(kArtifactsUnavailable)};
}

}  // namespace kestrune::app
