// The local file service: the directories the employee granted to company
// agents, and the file tool calls that run in them.
//
// Every call is confined to its granted directory through a confined root,
// never overwrites a file, and every write is journalled before the output is
// touched, so its outcome can be asked for again after a disconnect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/confined_root.h"

namespace kestrune::files {

// A message of the device channel after "ready". One record serves every
// type; members a type does not use stay empty.
struct Frame {
  std::string Type;
  std::string CallID;
  std::string TaskID;
  std::string DeviceID;
  std::int64_t OwnerUserID = 0;
  std::string Tool;
  std::int64_t ExpiresAt = 0;
  std::optional<json::object> Arguments;  // absent (or null) versus an object
  std::string AgentID;
  std::string ThreadID;
  std::string GrantID;
  std::int64_t GrantVersion = 0;
};

// Reads a frame from a decoded JSON message: member names match exactly or
// without regard to case, unknown members are ignored, a member of the wrong
// JSON type (or a non-object message) fails.
Result<Frame> frameFromJson(const json::value& value);

// One granted directory as pages and the company server see it.
struct Grant {
  std::string ID;
  std::string Name;
  std::int64_t Version = 0;
  bool Writable = false;
  bool AllowCompany = false;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// {"id","name","version","writable","allow_company"}, all always written.
json::object grantToJson(const Grant& grant);
// Reads "allow_company" or the legacy "allow_k9r"; differing values fail with
// "conflicting directory consent".
Result<Grant> grantFromJson(const json::value& value);
Result<Grant> grantFromJson(std::string_view text);
// The grant object of the device channel: alphabetical keys, consent under
// "allow_k9r" only.
json::object grantChannelJson(const Grant& grant);

struct Entry {
  std::string Name;
  bool Directory = false;
  std::int64_t Bytes = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The answer to one file tool call, also the result kept in a receipt.
struct FileResult {
  std::string Kind;
  std::string Status;
  std::string Path;
  std::string Text;
  std::vector<Entry> Entries;
  bool Truncated = false;
  std::string SHA256;
  std::int64_t Bytes = 0;
  std::string Error;
  std::string OperationID;
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

// A failure result: kind "local_error", status "failed" and the code.
FileResult failure(std::string code);

// Keys in field order; empty fields, false and zero are left out.
json::object fileResultToJson(const FileResult& result);
Result<FileResult> fileResultFromJson(const json::value& value);

// 16 bytes from the system's cryptographic random source as 32 lower-case
// hexadecimal digits.
std::string randomID();

inline constexpr size_t kMaxGrants = 16;
inline constexpr const char* kTooManyDirectories = "最多授权 16 个目录 / Too many directories";

struct Operation;

// How long write receipts are kept. A repeat of a call is refused once the
// call has expired (minutes after it was sent), so the age only serves status
// look-ups and the device panel: a month is ample, and the newest receipts
// always stay so that a device used rarely keeps its history.
struct JournalRetention {
  std::chrono::days age{30};  // zero keeps every receipt
  std::size_t keepNewest = 1000;
};

class Files {
 public:
  // The journal lies in the per-user configuration directory under
  // "kestrune/company-operations"; without one, journal work reports
  // "journal_unavailable".
  Files();
  explicit Files(std::filesystem::path journal);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  Result<Grant> Add(const std::filesystem::path& directory, bool writable, bool consent);
  void Revoke(std::string_view id);
  void Reset();
  // Copies of the current grants, in no defined order.
  std::vector<Grant> Grants() const;

  // Runs one file tool call; failures are results, never errors. Calls run
  // one after another, in the order they reach the call lock; a call that
  // runs keeps the directory it started with even when its grant is revoked
  // meanwhile (the revocation is not held up by it and applies from the
  // next call on).
  FileResult Execute(const Context& ctx, const Frame& frame);

  // The newest receipts (at most 20) of this device whose owner matches and
  // whose grant still exists, newest first.
  std::vector<FileResult> Results(std::string_view deviceID, std::int64_t ownerUserID) const;
  // The absolute path of the file a write call produced.
  Result<std::filesystem::path> ResultPath(std::string_view deviceID, std::int64_t ownerUserID,
                                           std::string_view operationID) const;

  const std::filesystem::path& journal() const { return journal_; }

  // Receipts past the rule are removed the first time a device's journal is
  // written or listed in this run.
  void setRetention(JournalRetention retention);

  // A test seam: runs inside Execute once the call has its directory, before
  // any file input or output (tests hold a call there to show what does not
  // wait for it).
  void setCallHook(std::function<void(const Frame&)> hook);

  struct ReceiptIndexes;

 private:
  struct Directory {
    Grant grant;
    platform::ConfinedRoot root;
    std::filesystem::path path;  // the resolved path the grant was made for
  };

  // The directory a call may use, or null (unknown grant, other version or
  // no consent).
  std::shared_ptr<const Directory> directoryFor(const Frame& frame) const;
  FileResult read(const Directory& dir, const std::string& path);
  FileResult list(const Directory& dir, const std::string& path);
  FileResult write(const Context& ctx, const Directory& dir, const std::string& path,
                   std::string_view bytes, const Frame& frame);
  FileResult lookup(std::string_view operationID, const Frame& frame) const;
  Result<std::filesystem::path> journalPath(std::string_view operationID,
                                            const Frame& frame) const;

  // Notes a receipt that write has just published under the device's
  // directory; before is the directory's stamp from just before.
  void notePublished(const std::filesystem::path& receipt,
                     std::optional<std::filesystem::file_time_type> before,
                     const Operation& op);

  // Locks, in the order in which they may be taken: callMu_ → receiptsMu_ →
  // mu_. mu_ is held only to read or change the grants (never across I/O),
  // so grant changes, Grants(), Results() and the client's status never wait
  // for a running call; receiptsMu_ spans the index's own reads of the
  // journal directory.
  std::mutex callMu_;      // one call at a time; readBuffer_
  mutable std::mutex mu_;  // dirs_, retention_
  std::map<std::string, std::shared_ptr<const Directory>, std::less<>> dirs_;
  JournalRetention retention_;
  std::function<void(const Frame&)> callHook_;
  const std::filesystem::path journal_;
  mutable std::mutex receiptsMu_;
  std::unique_ptr<ReceiptIndexes> receipts_;  // filled lazily, under receiptsMu_
  std::string readBuffer_;  // re-used across reads: fresh memory is slow to touch
};

}  // namespace kestrune::files
