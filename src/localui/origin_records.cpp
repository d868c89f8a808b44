#include "localui/origin_records.h"

#include <cerrno>
#include <system_error>

#include "base/file_io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "localui/texts.h"

namespace kestrune::localui {

namespace fs = std::filesystem;

// Records are a few dozen bytes; anything much larger is not one of ours.
constexpr size_t kRecordLimit = 64 * 1024;

fs::path originRecordPath(const fs::path& dir, std::string_view root) {
  return dir / (sha256Hex(root) + ".json");
}

namespace {

struct Record {
  std::string server;
  std::int64_t port = 0;
};

// Decodes a record as lenient JSON decoders do: fields matched without regard
// to case, unknown fields ignored, missing fields left at their zero value.
std::optional<Record> decodeRecord(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::nullopt;
  Record record;
  if (parsed->is_null()) return record;
  if (!parsed->is_object()) return std::nullopt;
  const auto& object = parsed->as_object();
  if (const auto* server = findField(object, "server")) {
    if (server->is_string()) record.server = std::string(server->as_string());
    else if (!server->is_null()) return std::nullopt;
  }
  if (const auto* port = findField(object, "port")) {
    if (port->is_null()) return record;
    auto value = asInt64(*port);
    if (!value) return std::nullopt;
    record.port = *value;
  }
  return record;
}

}  // namespace

Result<SavedOrigins> loadSavedOrigins(const fs::path& dir, std::string_view root) {
  SavedOrigins saved;
  const fs::path own = originRecordPath(dir, root);
  auto bytes = readFile(own, kRecordLimit);
  if (bytes) {
    auto record = decodeRecord(*bytes);
    if (!record || record->server != root || record->port < 1024 || record->port > 65535)
      return fail(kInvalidOriginRecord);
    saved.ownPort = static_cast<int>(record->port);
  } else {
    std::error_code ec;
    bool exists = fs::symlink_status(own, ec).type() != fs::file_type::not_found;
    // Only a record that is not there means "no port saved yet"; anything
    // else (a path through a file, no permission) is reported as it is.
    if (exists || (ec && ec != std::errc::no_such_file_or_directory)) return fail(bytes.error());
  }

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return saved;
    return fail(Error("read " + dir.string() + ": " + ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error("read " + dir.string() + ": " + ec.message()));
    const fs::path& path = it->path();
    if (path.extension() != ".json" || path == own) continue;
    auto other = readFile(path, kRecordLimit);
    if (!other) return fail(kInvalidOriginRecord);
    auto record = decodeRecord(*other);
    if (!record) return fail(kInvalidOriginRecord);
    saved.takenPorts.insert(static_cast<int>(record->port));
  }
  return saved;
}

Result<void> saveOrigin(const fs::path& dir, std::string_view root, int port) {
  if (auto made = makeDirs(dir, 0700); !made) return made;
  json::object record;
  record["server"] = root;
  record["port"] = port;
  return writeFileAtomic(originRecordPath(dir, root), toJson(record), 0600);
}

}  // namespace kestrune::localui
