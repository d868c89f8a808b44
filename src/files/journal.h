// The write journal's receipt record and its crash-safe storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "files/files.h"

namespace kestrune::files {

// One receipt: who asked for a write and what came of it.
struct Operation {
  std::string Fingerprint;
  std::string DeviceID;
  std::int64_t Owner = 0;
  std::string AgentID;
  std::string ThreadID;
  std::string GrantID;
  std::int64_t GrantVersion = 0;
  FileResult Result;
};

std::string encodeOperation(const Operation& op);
kestrune::Result<Operation> decodeOperation(std::string_view text);

// Writes the receipt: exclusive creates the path itself and fails when it
// exists; otherwise a temporary file is written, flushed and renamed over it.
kestrune::Result<void> saveReceipt(const std::filesystem::path& path, bool exclusive,
                                   const Operation& receipt);

}  // namespace kestrune::files
