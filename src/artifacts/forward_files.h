// Artifacts read to be forwarded to the company server, and attachments
// saved into a local agent thread's inbound directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/confined_root.h"

namespace kestrune::artifacts {

// An artifact or attachment holds 1 byte to 50 MiB.
inline constexpr size_t kForwardLimit = 52'428'800;

// A saved attachment, as the page receives it.
struct RuntimeForwardFile {
  std::string path;  // workspace / thread id / "inbound" / file name
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// {"path", "size", "sha256"}
json::object runtimeForwardFileJson(const RuntimeForwardFile& file);

// The artifact's bytes, once it is proven inside the workspace, of 1 byte to
// 50 MiB and of the given SHA-256 (compared as bytes).
Result<std::string> readForwardArtifact(const std::string& workspace, const std::string& path,
                                        const std::string& digest);

// The last element of a name that may use either separator, with control
// characters and the characters Windows refuses in names replaced by "_",
// trimmed of dots and spaces; "attachment" when nothing usable is left or
// the result is longer than 180 bytes.
std::string cleanAttachmentName(std::string_view name);

// Saves bytes as threadId/inbound/<32 random hex digits>-<cleaned name>
// beneath root (the workspace, open as a confined root), creating the
// directories owner-only. The file is new (never overwrites), owner-only,
// and never left half-written.
Result<RuntimeForwardFile> saveForwardAttachment(const platform::ConfinedRoot& root,
                                                 const std::string& workspace,
                                                 const std::string& threadId, std::string_view name,
                                                 std::string_view bytes);

}  // namespace kestrune::artifacts
