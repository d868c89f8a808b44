// The grant registry and the execution of file tool calls.
#include "files/files.h"

#include <chrono>

#include "base/utf8.h"
#include "files/documents.h"
#include "files/journal.h"
#include "files/path_rules.h"
#include "files/receipt_index.h"
#include "platform/paths.h"

namespace kestrune::files {
namespace {

constexpr std::int64_t kReadLimit = 8388608;
constexpr size_t kMaxNameCodePoints = 120;
// One more than list examines: the extra entry is not returned, it shows that something was left
// out. With 200 entries Truncated stays false, with 201 it is set.
constexpr size_t kListRead = 201;
constexpr size_t kListExamined = 200;

std::filesystem::path defaultJournal() {
  auto config = platform::userConfigDir();
  if (!config || config->empty()) return {};
  return *config / "kestrune" / "company-operations";
}

// The first max code points; a byte that starts no valid sequence counts as one.
std::string firstCodePoints(std::string_view text, size_t max) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < max; ++count) {
    size_t len = utf8SequenceLength(text.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

// The longest prefix of at most limit bytes that is valid UTF-8 as a whole.
std::string_view validPrefix(std::string_view text, size_t limit) {
  // The cut at limit may fall inside a character. The loop stops in front of the incomplete
  // sequence: with a limit of 4, three ASCII letters followed by a two-byte character give the 3
  // letters.
  std::string_view window = text.substr(0, limit);
  size_t pos = 0;
  while (pos < window.size()) {
    size_t len = utf8SequenceLength(window.substr(pos));
    if (len == 0) break;
    pos += len;
  }
  return window.substr(0, pos);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Files::Files() : Files(defaultJournal()) {}
Files::Files(std::filesystem::path journal)
    : journal_(std::move(journal)), receipts_(std::make_unique<ReceiptIndexes>()) {
  // The parameter was moved from above, so the member is passed. This runs before the object can
  // execute a call, so the clean-up cannot hit a temporary receipt of its own.
  removeLeftoverReceipts(journal_);
}
// Defined here because unique_ptr needs the complete ReceiptIndexes to delete it, and the header
// only declares it.
Files::~Files() = default;

Result<Grant> Files::Add(const std::filesystem::path& directory, bool writable, bool consent) {
  {
    std::lock_guard lock(mu_);
    if (dirs_.size() >= kMaxGrants) return fail(kTooManyDirectories);
  }
  // Resolving and opening the directory touch the disk: without the lock.
  std::error_code ec;
  // canonical fails for a directory that does not exist and follows links, so the stored path is
  // absolute and link-free at this moment; ResultPath builds on it.
  auto resolved = std::filesystem::canonical(directory, ec);
  if (ec) return fail(ec.message());
  auto root = platform::ConfinedRoot::open(resolved);
  if (!root) return fail(root.error());
  std::string name = resolved.filename().string();
  if (name.empty()) name = resolved.root_directory().string();  // a root names itself
  auto dir = std::make_shared<Directory>();
  dir->grant.ID = randomID();
  dir->grant.Name = firstCodePoints(name, kMaxNameCodePoints);
  dir->grant.Version = 1;
  dir->grant.Writable = writable;
  dir->grant.AllowCompany = consent;
  dir->root = std::move(*root);
  dir->path = resolved;
  Grant copy = dir->grant;
  std::lock_guard lock(mu_);
  // Counted again, since other calls may have added grants while the lock was free. With 15
  // grants, two concurrent calls can both pass the first check; the second to get here finds 16
  // and fails.
  if (dirs_.size() >= kMaxGrants) return fail(kTooManyDirectories);
  // From here the entry is shared as const, so a holder can read grant and root without the lock.
  dirs_.emplace(copy.ID, std::move(dir));
  return copy;
}

void Files::Revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = dirs_.find(id); it != dirs_.end()) dirs_.erase(it);
}

void Files::Reset() {
  std::lock_guard lock(mu_);
  dirs_.clear();
}

std::vector<Grant> Files::Grants() const {
  std::lock_guard lock(mu_);
  std::vector<Grant> out;
  out.reserve(dirs_.size());
  for (const auto& [id, dir] : dirs_) out.push_back(dir->grant);
  return out;
}

void Files::setCallHook(std::function<void(const Frame&)> hook) {
  std::lock_guard lock(mu_);
  callHook_ = std::move(hook);
}

std::shared_ptr<const Files::Directory> Files::directoryFor(const Frame& frame) const {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(frame.GrantID);
  if (it == dirs_.end() || it->second->grant.Version != frame.GrantVersion ||
      !it->second->grant.AllowCompany)
    return nullptr;
  return it->second;
}

FileResult Files::Execute(const Context& ctx, const Frame& frame) {
  // The call lock keeps calls one after another; the grants' lock is taken
  // only to look the directory up.
  std::lock_guard call(callMu_);
  // Checked after the wait for the call lock, so a call that was cancelled or ran out of time in
  // the queue does nothing. ExpiresAt is in Unix seconds and counts as expired at equality; a
  // frame that leaves it at 0 is refused.
  if (ctx.done() || nowSeconds() >= frame.ExpiresAt) return failure("cancelled_before_execution");
  auto held = directoryFor(frame);
  if (!held) return failure("directory_permission_or_k9r_consent_required");
  std::function<void(const Frame&)> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but run outside it, so a hook that blocks does not hold up Revoke or
    // Grants.
    hook = callHook_;
  }
  if (hook) hook(frame);
  const Directory& dir = *held;
  auto args = fileArguments(frame.Arguments);
  if (!args) return failure("invalid_arguments");
  if (frame.Tool == "local_operation_status") return lookup(args->OperationID, frame);
  bool listing = frame.Tool == "local_list_directory";
  bool writing = frame.Tool == "local_write_file";
  auto path = relativePath(args->Path, listing);
  if (!path) return failure(path.error().message());
  if (auto ok = noLinks(dir.root, *path, writing); !ok) return failure(ok.error().message());
  if (frame.Tool == "local_read_file") return read(dir, *path);
  if (listing) return list(dir, *path);
  if (writing) {
    if (!dir.grant.Writable) return failure("directory_read_only");
    if (args->Content.size() > kTextLimit) return failure("content_too_large");
    auto bytes = writeDocument(*path, args->Content);
    if (!bytes) return failure(bytes.error().message());
    return write(ctx, dir, *path, *bytes, frame);
  }
  return failure("tool_unavailable");
}

FileResult Files::read(const Directory& dir, const std::string& path) {
  auto file = openRead(dir.root, path);
  if (!file) return failure("file_unavailable");
  auto info = file->info();
  if (!info || info->type != platform::FileType::regular || info->size > kReadLimit ||
      !singleLink(*info))
    return failure("unsupported_file_or_size");
  // Read one byte beyond the limit to notice a file that grew since it was examined.
  constexpr size_t kWanted = static_cast<size_t>(kReadLimit) + 1;
  // The extra byte lets the end be seen without growing: a 100-byte file needs room for 101, and
  // once 100 are in, one more read returns 0. The buffer is a member guarded by callMu_ and keeps
  // its size between calls, up to 8388609 bytes.
  size_t capacity = std::min(kWanted, static_cast<size_t>(info->size) + 1);
  if (readBuffer_.size() < capacity) readBuffer_.resize(capacity);
  size_t total = 0;
  for (;;) {
    // Full without having met the end: the file grew after info was taken. The buffer at least
    // doubles, from 101 to 4096 for instance, until kWanted stops it.
    if (total == readBuffer_.size()) {
      if (total >= kWanted) break;
      readBuffer_.resize(std::min(kWanted, std::max<size_t>(total * 2, 4096)));
    }
    auto n = file->read(readBuffer_.data() + total, std::min(readBuffer_.size(), kWanted) - total);
    if (!n) return failure("file_too_large_or_unreadable");
    if (*n == 0) break;
    total += *n;
    if (total >= kWanted) break;
  }
  if (total > static_cast<size_t>(kReadLimit)) return failure("file_too_large_or_unreadable");
  std::string_view bytes(readBuffer_.data(), total);
  auto text = readDocument(path, bytes);
  if (!text) return failure(text.error().message());
  FileResult result;
  result.Kind = "local_text";
  result.Status = "completed";
  result.Path = path;
  if (text->size() > kTextLimit) {
    result.Text = std::string(validPrefix(*text, kTextLimit));
    result.Truncated = true;
  } else {
    result.Text = std::move(*text);
  }
  result.Bytes = static_cast<std::int64_t>(total);
  return result;
}

FileResult Files::list(const Directory& dir, const std::string& path) {
  auto entries = dir.root.list(path, kListRead);
  if (!entries) return failure("directory_unavailable");
  FileResult result;
  result.Kind = "local_directory";
  result.Status = "completed";
  result.Path = path;
  // Taken before the filter below, so skipped names use up the 200 too: a directory of 250 entries
  // with 30 hidden ones among the first 200 gives at most 170 entries and Truncated.
  result.Truncated = entries->size() > kListExamined;
  size_t examined = std::min(entries->size(), kListExamined);
  for (size_t i = 0; i < examined; ++i) {
    const auto& e = (*entries)[i];
    if (e.name.starts_with('.') || e.symlink || !e.info) continue;
    bool directory = e.info->type == platform::FileType::directory;
    if (!directory && e.info->type != platform::FileType::regular) continue;
    result.Entries.push_back({e.name, directory, e.info->size});
  }
  return result;
}

}  // namespace kestrune::files
