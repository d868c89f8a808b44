// The write journal's receipt record and its crash-safe storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Writes the receipt to a temporary file beside it and flushes it, then puts
// it under the path: exclusive links it there and fails when the path exists,
// otherwise it is renamed over it. The directory is flushed last; any failure,
// that flush included, is reported.
kestrune::Result<void> saveReceipt(const std::filesystem::path& path, bool exclusive,
                                   const Operation& receipt);

// Reads and decodes one receipt file; unset when it is missing, unreadable
// or damaged.
std::optional<Operation> readOperation(const std::filesystem::path& path);

// Removes the temporary receipts that writers which died before publishing
// them left in the journal's device directories.
void removeLeftoverReceipts(const std::filesystem::path& journal);

}  // namespace kestrune::files
