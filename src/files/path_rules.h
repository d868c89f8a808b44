// The strict reading of tool arguments and the call fingerprint the journal
// compares; the path rules themselves are in path_checks.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "files/files.h"
#include "files/path_checks.h"
#include "platform/confined_root.h"

namespace kestrune::files {

struct FileArguments {
  std::string Path;
  std::string Content;
  std::string OperationID;
};

// Only "path", "content" and "operation_id" (exact or any case), strings or
// null; anything else is "invalid_arguments".
Result<FileArguments> fileArguments(const std::optional<json::object>& arguments);

// SHA-256 of the frame's deterministic JSON encoding.
std::string fingerprint(const Frame& frame);

}  // namespace kestrune::files
