// Proof that an artifact reported by a runtime is the file in this
// workspace: inside it once every link is resolved, and of the recorded
// SHA-256. Used before the file is shown in the file explorer.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::artifacts {

// The artifact's resolved absolute path. unchecked: a runtime "done" event
// reported this very path since the runtime last stopped; only then may the
// digest be empty. The digest text is compared with the file's SHA-256 in
// lower-case hexadecimal as it is, so a digest in capitals does not match.
Result<std::string> checkedRuntimeArtifact(const std::string& workspace, const std::string& path,
                                           const std::string& digest, bool unchecked);

}  // namespace kestrune::artifacts
