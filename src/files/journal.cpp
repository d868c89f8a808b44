// The operation journal: one receipt per write call, reserved before the
// output is touched and replaced once the outcome is known.
#include "files/journal.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "base/file_io.h"
#include "base/sha256.h"
#include "files/path_rules.h"
#include "files/receipt_index.h"
#include "platform/file_ops.h"

namespace kestrune::files {
namespace {

constexpr size_t kMaxResults = 20;
// 1 MiB. A larger receipt counts as unreadable (EFBIG), not as absent, so write does not take its
// id for free.
constexpr size_t kReceiptLimit = 1 << 20;

// Reads a receipt; the errno of a failure tells a missing receipt apart.
struct ReadOutcome {
  int err = 0;
  std::string bytes;
};

ReadOutcome readReceipt(const std::filesystem::path& path) {
  ReadOutcome out;
  platform::File file = platform::openRegularFile(path, out.err);
  if (out.err != 0) return out;
  char buf[8192];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) {
      // A failed read becomes EIO whatever its cause, so ENOENT can come only from opening; write
      // and lookup take ENOENT to mean that no receipt exists.
      out.err = EIO;
      break;
    }
    if (*n == 0) break;
    out.bytes.append(buf, *n);
    if (out.bytes.size() > kReceiptLimit) {
      out.err = EFBIG;
      break;
    }
  }
  return out;
}

// Directory entries are made durable too, so a receipt that was reported
// saved survives a power loss together with the output it describes.
Result<void> syncDirectory(const std::filesystem::path& dir) {
  if (int e = platform::syncDirectory(dir); e != 0)
    return fail(systemError("sync receipt directory", e));
  return {};
}

// Puts the finished temporary file under the receipt's name and returns 0 or
// the errno. Exclusive: a hard link, which fails when the name exists, so the
// name never stands for anything but a whole receipt; otherwise an atomic
// rename over it. The temporary name is gone afterwards either way.
int publish(const std::filesystem::path& temp, const std::filesystem::path& path, bool exclusive) {
  int r, e;
  if (!exclusive) {
    r = e = platform::replaceFile(temp, path);
  } else {
    r = e = platform::linkFile(temp, path);
    // Other errors, such as EEXIST for a name already taken, go straight to the caller: a rename
    // that refuses to replace could not change them.
    if (r != 0 && (e == EPERM || e == EOPNOTSUPP || e == ENOSYS)) {
      // File systems without hard links: a rename that refuses to replace.
      r = e = platform::renameNoReplace(temp, path);
    }
  }
  if (exclusive || r != 0) platform::removeFile(temp);
  return r == 0 ? 0 : e;
}

// "<operation id>.json.<32 hex digits>.tmp": what a writer leaves when it dies
// between writing a receipt and publishing it.
bool temporaryReceiptName(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  constexpr size_t hexLen = 32;
  if (!name.ends_with(tail)) return false;
  name.remove_suffix(tail.size());
  if (name.size() < hexLen + 1) return false;
  std::string_view random = name.substr(name.size() - hexLen);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  name.remove_suffix(hexLen);
  if (!name.ends_with(".json.")) return false;
  // Six characters for ".json."; what remains must be an operation id. A published receipt ends in
  // .json, so it fails the first test and cannot be removed as a leftover.
  name.remove_suffix(6);
  return validIdentifier(name);
}

// Ties a receipt to the caller and the exact grant version. CallID is left out because a status
// query names the operation in its arguments, not by its own call id; Fingerprint is compared
// separately, in write.
bool sameCaller(const Operation& op, const Frame& frame) {
  return op.DeviceID == frame.DeviceID && op.Owner == frame.OwnerUserID &&
         op.AgentID == frame.AgentID && op.ThreadID == frame.ThreadID &&
         op.GrantID == frame.GrantID && op.GrantVersion == frame.GrantVersion;
}

// Flushes before closing, so publish does not put a name on contents that a power loss could still
// take. The file is closed even after a failure, and the first error is the one reported.
Result<void> writeAndClose(platform::File& file, std::string_view bytes) {
  Result<void> result;
  if (auto w = file.writeAll(bytes); !w) result = fail(w.error().wrap("write"));
  if (result) {
    if (auto s = file.sync(); !s) result = fail(s.error().wrap("sync"));
  }
  if (auto c = file.close(); !c && result) result = fail(c.error().wrap("close"));
  return result;
}

}  // namespace

std::string encodeOperation(const Operation& op) {
  json::object o;
  o["fingerprint"] = op.Fingerprint;
  o["device_id"] = op.DeviceID;
  o["owner"] = op.Owner;
  o["agent_id"] = op.AgentID;
  o["thread_id"] = op.ThreadID;
  o["grant_id"] = op.GrantID;
  o["grant_version"] = op.GrantVersion;
  o["result"] = fileResultToJson(op.Result);
  return toJson(o);
}

// An absent or null field keeps its default, a field of the wrong type fails the whole receipt.
// Thus a receipt without owner decodes with owner 0 and is left to the caller checks in write,
// lookup and ResultPath.
Result<Operation> decodeOperation(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("receipt is not an object");
  const auto& o = v->get_object();
  Operation op;
  auto str = [&](std::string_view key, std::string& out) -> bool {
    const json::value* f = findField(o, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = std::string(f->get_string());
    return true;
  };
  auto num = [&](std::string_view key, std::int64_t& out) -> bool {
    const json::value* f = findField(o, key);
    if (!f || f->is_null()) return true;
    auto n = f->is_double() ? std::nullopt : asInt64(*f);
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!str("fingerprint", op.Fingerprint) || !str("device_id", op.DeviceID) ||
      !num("owner", op.Owner) || !str("agent_id", op.AgentID) || !str("thread_id", op.ThreadID) ||
      !str("grant_id", op.GrantID) || !num("grant_version", op.GrantVersion))
    return fail("receipt field of the wrong type");
  if (const json::value* r = findField(o, "result"); r && !r->is_null()) {
    auto result = fileResultFromJson(*r);
    if (!result) return fail(result.error());
    op.Result = std::move(*result);
  }
  return op;
}

std::optional<Operation> readOperation(const std::filesystem::path& path) {
  auto existing = readReceipt(path);
  if (existing.err != 0) return std::nullopt;
  auto stored = decodeOperation(existing.bytes);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

// Writes a complete temporary file and then publishes it, so a reader sees the old receipt, the
// new one or none, but no half-written one. With exclusive a free name is reserved; otherwise the
// existing receipt is replaced.
Result<void> saveReceipt(const std::filesystem::path& path, bool exclusive,
                         const Operation& receipt) {
  std::string bytes = encodeOperation(receipt);
  Result<void> result = fail("receipt not saved");
  // Another process cleaning leftovers at its start may remove our temporary
  // file before it is published; a fresh one is written then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::filesystem::path temp = path;
    // Beside the receipt, so that link and rename stay within one file system, and in the form
    // temporaryReceiptName recognises, so that a later start can clear it away.
    temp.replace_filename(path.filename().string() + '.' + randomID() + ".tmp");
    int err = 0;
    platform::File file = platform::createNewFile(temp, 0600, err);
    if (err != 0) return fail(systemError("create receipt", err));
    result = writeAndClose(file, bytes);
    if (!result) {
      platform::removeFile(temp);
      return result;
    }
    int e = publish(temp, path, exclusive);
    if (e == 0) return syncDirectory(path.parent_path());
    result = fail(systemError(exclusive ? "reserve receipt" : "replace receipt", e));
    // ENOENT with the directory still there means the temporary file vanished, the one case worth
    // another round. Other errors, such as a taken name, end the loop at once. After three rounds
    // the last error is returned.
    if (e != ENOENT || !std::filesystem::exists(path.parent_path())) break;
  }
  return result;
}

void removeLeftoverReceipts(const std::filesystem::path& journal) {
  if (journal.empty()) return;
  std::error_code ec;
  // The default-constructed iterator is the end for both loops. Errors are kept per level: a
  // device directory that cannot be listed is passed over and the others are still cleaned.
  for (std::filesystem::directory_iterator devices(journal, ec), end; !ec && devices != end;
       devices.increment(ec)) {
    if (!validIdentifier(devices->path().filename().string())) continue;
    std::error_code listEc;
    for (std::filesystem::directory_iterator it(devices->path(), listEc); !listEc && it != end;
         it.increment(listEc)) {
      if (!temporaryReceiptName(it->path().filename().string())) continue;
      std::error_code removeEc;
      std::filesystem::remove(it->path(), removeEc);
    }
  }
}

Result<std::filesystem::path> Files::journalPath(std::string_view operationID,
                                                 const Frame& frame) const {
  // Both ids become parts of a path, so they are checked before the join. The device directory is
  // made here if need be, for a status query as well as for a write.
  if (journal_.empty() || !validIdentifier(operationID) || !validIdentifier(frame.DeviceID))
    return fail("journal_unavailable");
  auto dir = journal_ / frame.DeviceID;
  if (auto made = makeDirs(dir, 0700); !made) return fail(made.error());
  return dir / (std::string(operationID) + ".json");
}

// Reserves a receipt that says uncertain, creates the output, then replaces the receipt with the
// outcome. A process that dies in between leaves uncertain behind, which is what lookup then
// reports. Runs under callMu_, taken in Execute.
FileResult Files::write(const Context& ctx, const Directory& dir, const std::string& path,
                        std::string_view bytes, const Frame& frame) {
  auto receiptPath = journalPath(frame.CallID, frame);
  if (!receiptPath) return failure("journal_unavailable");
  Operation op;
  op.Fingerprint = fingerprint(frame);
  op.DeviceID = frame.DeviceID;
  op.Owner = frame.OwnerUserID;
  op.AgentID = frame.AgentID;
  op.ThreadID = frame.ThreadID;
  op.GrantID = frame.GrantID;
  op.GrantVersion = frame.GrantVersion;
  op.Result.Kind = "local_file";
  op.Result.Status = "uncertain";
  op.Result.Path = path;
  op.Result.SHA256 = sha256Hex(bytes);
  op.Result.Bytes = static_cast<std::int64_t>(bytes.size());
  op.Result.OperationID = frame.CallID;

  JournalRetention retention;
  {
    // mu_ is released before receiptsMu_ is taken; holding it across would reverse the lock order
    // set out in the header.
    std::lock_guard lock(mu_);
    retention = retention_;
  }
  {
    std::lock_guard lock(receiptsMu_);
    receipts_->devices[frame.DeviceID].pruneOnce(receiptPath->parent_path(), retention);
  }
  // Every receipt this call publishes goes into the device's index, so the
  // device panel's list stays current without listing the journal.
  auto save = [&](bool exclusive) {
    auto before = ReceiptIndex::stamp(receiptPath->parent_path());
    auto saved = saveReceipt(*receiptPath, exclusive, op);
    if (saved) notePublished(*receiptPath, before, op);
    return saved;
  };

  // A receipt under the call's id means the reservation cannot succeed: look
  // first, so a repeat costs a read rather than a flushed temporary file.
  auto existing = readReceipt(*receiptPath);
  // save(true) runs only if the look found nothing. If it then fails, another process may have
  // taken the id in between, so the receipt is read again below. In this whole branch the output
  // stays untouched.
  if (existing.err != ENOENT || !save(true)) {
    // A repeat of the same call gets its stored outcome; anything else is a conflict.
    if (existing.err == ENOENT) existing = readReceipt(*receiptPath);
    if (existing.err == 0) {
      // The fingerprint ties the receipt to this request, sameCaller to this device, owner, agent,
      // thread and grant. The stored result may still be uncertain; it is returned as it is and
      // the write is not run again.
      if (auto stored = decodeOperation(existing.bytes);
          stored && stored->Fingerprint == op.Fingerprint && sameCaller(*stored, frame))
        return stored->Result;
    }
    return failure("operation_id_conflict");
  }

  auto refuse = [&](const char* code) {
    // failure builds a fresh result, so the operation id is set again and the kind is no longer
    // local_file, which makes ResultPath refuse it. If the save fails, the reserved receipt may go
    // on saying uncertain.
    op.Result = failure(code);
    op.Result.OperationID = frame.CallID;
    (void)save(false);
    return op.Result;
  };
  // The last look at cancellation: once the output is created, the write runs to its end.
  if (ctx.done()) return refuse("cancelled_before_execution");
  auto out = dir.root.createExclusive(path, 0600);
  if (!out) return refuse("output_exists_or_not_writable");

  auto written = out->writeAll(bytes);
  if (written) written = out->sync();
  auto closed = out->close();
  if (!written || !closed)
    op.Result.Error = "write_incomplete_check_output";
  else
    op.Result.Status = "completed";

  if (!save(false)) {
    // The stored receipt may still say uncertain, so the answer claims no more than that, even if
    // the output was written in full.
    op.Result.Status = "uncertain";
    op.Result.Error = "receipt_not_saved_check_output";
  }
  return op.Result;
}

FileResult Files::lookup(std::string_view operationID, const Frame& frame) const {
  auto receiptPath = journalPath(operationID, frame);
  if (!receiptPath) return failure("journal_unavailable");
  auto existing = readReceipt(*receiptPath);
  // An answer, not a failure: no receipt lies under this id, because it was not reserved here or
  // has since been removed.
  if (existing.err == ENOENT) {
    FileResult r;
    r.Kind = "local_operation";
    r.Status = "not_found";
    r.OperationID = std::string(operationID);
    return r;
  }
  if (existing.err != 0) return failure("journal_unavailable");
  auto stored = decodeOperation(existing.bytes);
  if (!stored || !sameCaller(*stored, frame)) return failure("operation_not_owned");
  return stored->Result;
}

namespace {

// Results by listing the whole directory: what the index falls back to when
// its window holds too few receipts that pass the filters.
std::vector<FileResult> listedResults(const std::filesystem::path& dir,
                                      const std::function<bool(const Operation&)>& keep) {
  std::vector<FileResult> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  struct Item {
    std::filesystem::path path;
    std::optional<std::filesystem::file_time_type> modified;
  };
  std::vector<Item> items;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code timeEc;
    auto modified = it->last_write_time(timeEc);
    items.push_back({it->path(), timeEc ? std::nullopt : std::optional(modified)});
  }
  // Newest first; an entry without a readable time is not newer than any other.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // Testing a first makes two entries without a time equal, as a strict weak ordering requires.
    if (!a.modified) return false;
    if (!b.modified) return true;
    return *a.modified > *b.modified;
  });
  for (const auto& item : items) {
    if (out.size() >= kMaxResults) break;
    // Also leaves out temporary receipts, whose extension is .tmp.
    if (item.path.extension() != ".json") continue;
    auto stored = readOperation(item.path);
    if (!stored || !keep(*stored)) continue;
    out.push_back(std::move(stored->Result));
  }
  return out;
}

}  // namespace

void Files::setRetention(JournalRetention retention) {
  std::lock_guard lock(mu_);
  retention_ = retention;
}

void Files::notePublished(const std::filesystem::path& receipt,
                          std::optional<std::filesystem::file_time_type> before,
                          const Operation& op) {
  auto dir = receipt.parent_path();
  std::lock_guard lock(receiptsMu_);
  receipts_->devices[op.DeviceID].noteWritten(dir, before, receipt.filename().string(), op);
}

std::vector<FileResult> Files::Results(std::string_view deviceID, std::int64_t ownerUserID) const {
  std::vector<FileResult> out;
  if (!validIdentifier(deviceID) || journal_.empty()) return out;
  auto dir = journal_ / std::string(deviceID);
  // The grants as they are now; the journal is read without their lock.
  std::set<std::string, std::less<>> granted;
  JournalRetention retention;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, held] : dirs_) granted.insert(id);
    retention = retention_;
  }
  auto keep = [&](const Operation& op) {
    return op.Owner == ownerUserID && granted.contains(op.GrantID);
  };
  std::unique_lock lock(receiptsMu_);
  auto found = receipts_->devices.find(deviceID);
  if (found == receipts_->devices.end())
    found = receipts_->devices.emplace(std::string(deviceID), ReceiptIndex()).first;
  ReceiptIndex& index = found->second;
  if (!index.sync(dir, retention)) return out;
  for (const auto& cached : index.newest()) {
    if (out.size() >= kMaxResults) break;
    if (!cached.receipt || !keep(*cached.receipt)) continue;
    out.push_back(cached.receipt->Result);
  }
  // The index is guarded by receiptsMu_, so its last answer is taken before unlocking, and the
  // slow listing runs without the lock.
  bool complete = index.complete();
  lock.unlock();
  // With 12 results from an incomplete window the whole directory is listed, and that list
  // replaces out rather than adding to it, so nothing appears twice. With 12 from a complete
  // window, those 12 are returned.
  if (out.size() < kMaxResults && !complete) return listedResults(dir, keep);
  return out;
}

Result<std::filesystem::path> Files::ResultPath(std::string_view deviceID, std::int64_t ownerUserID,
                                                std::string_view operationID) const {
  if (!validIdentifier(operationID) || !validIdentifier(deviceID)) return fail("invalid operation");
  if (journal_.empty()) return fail("receipt unavailable");
  auto existing =
      readReceipt(journal_ / std::string(deviceID) / (std::string(operationID) + ".json"));
  if (existing.err != 0) return fail("receipt unavailable");
  auto stored = decodeOperation(existing.bytes);
  if (!stored || stored->Owner != ownerUserID || stored->DeviceID != deviceID ||
      stored->Result.Kind != "local_file")
    return fail("result not owned");
  std::shared_ptr<const Directory> grantDir;
  {
    std::lock_guard lock(mu_);
    if (auto it = dirs_.find(stored->GrantID); it != dirs_.end()) grantDir = it->second;
  }
  if (!grantDir || grantDir->grant.Version != stored->GrantVersion)
    return fail("directory permission revoked");
  const Directory& dir = *grantDir;
  // The stored path goes through the same checks as the path of a call, since links may have been
  // put in place after the write.
  auto path = relativePath(stored->Result.Path, false);
  if (!path) return fail(path.error());
  if (auto ok = noLinks(dir.root, *path, false); !ok) return fail(ok.error());
  auto held = dir.root.info();
  if (!held) return fail(held.error());
  // root is the directory that was opened, path only its name. If the directory was moved and
  // another took its name, the identities differ, and joining the path would lead into the wrong
  // one.
  auto named = platform::fileIdentity(dir.path);
  if (!named || !(*named == held->identity)) return fail("directory moved; select it again");
  return (dir.path / std::filesystem::path(*path)).make_preferred();
}

}  // namespace kestrune::files
