/*
 * Checks an unpacked runtime directory against its manifest, and keeps a record by which a later
 * start can accept the same directory from file metadata. In the full check the calling thread
 * walks the tree and feeds a bounded queue, worker threads hash the files, and a failure on either
 * side stops the other. A record ties the archive's stamp to a digest, which names the runtime's
 * folder, and to a startup stamp over selected entries; the lookup compares both stamps and hashes
 * no tree. Recording does not validate anything itself, so it belongs after a passed check.
 */
#include "runtime/tool_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sha256.h"
#include "platform/confined_root.h"
#include "platform/file_ops.h"
#include "runtime/file_stat.h"
#include "runtime/platform_names.h"

namespace kestrune::runtime {

namespace fs = std::filesystem;

namespace {

constexpr size_t kQueueCapacity = 32;
// Small enough that a chunk read by one worker is still in its core's cache
// when it is hashed.
constexpr size_t kReadChunk = 256 * 1024;

// Read buffers outlive each check: touching fresh memory costs more than
// hashing it on these machines.
class BufferPool {
 public:
  // Takes the buffer given back last, the one most likely still in cache. A recycled buffer holds
  // old data, so only the bytes of the latest read may be used.
  std::unique_ptr<char[]> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<char[]>(kReadChunk);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    // Keeps at most 16 buffers, 4 MiB in all; a further one is freed when b goes out of scope.
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& bufferPool() {
  static BufferPool pool;
  return pool;
}

// One file to hash: the directory it was found in (opened once by the
// walk), its name there, and what the walk saw of it.
struct Check {
  // Shared, so the directory stays open until its last queued file is hashed, even after the walk
  // has left it.
  std::shared_ptr<const platform::ConfinedRoot> dir;
  std::string name;
  std::string path;  // relative to the runtime root, for messages
  const std::string* digest = nullptr;  // the manifest's, which outlives the check
};

// Bounded queue between the walk and the hashing workers, with the shared
// cancellation signal and the slot for the first worker error.
//
// Waking a thread costs more than checking a small file here, so neither
// side is woken for every item: a full queue lets the walk go on only once
// it has drained to half, and workers are woken only while some sleep.
class CheckQueue {
 public:
  // workers must be the number of threads that call pop(), because push() derives the awake ones
  // from it.
  explicit CheckQueue(int workers) : workers_(workers) {}

  // False when cancelled while waiting for room.
  bool push(Check c) {
    std::unique_lock lock(mu_);
    // At 32 queued items the walk sleeps until 16 are left, then can add a batch before it has to
    // sleep again.
    if (items_.size() >= kQueueCapacity) {
      ++pushersWaiting_;
      notFull_.wait(lock, [&] { return cancelled_.load() || items_.size() <= kQueueCapacity / 2; });
      --pushersWaiting_;
    }
    if (cancelled_) return false;
    items_.push_back(std::move(c));
    // A sleeping worker is woken only when those awake have more queued
    // than they take at once; until then the awake ones keep up.
    int awake = workers_ - poppersWaiting_;
    // With 4 workers and 3 asleep, awake is 1 and the third queued item wakes another. With all
    // asleep, awake is 0, so the very first item wakes one and none is left lying.
    if (poppersWaiting_ > 0 && items_.size() > static_cast<size_t>(2 * awake)) notEmpty_.notify_one();
    return true;
  }
  std::optional<Check> pop() {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      ++poppersWaiting_;
      // Cancelling does not end this wait, only an item or close() does; whoever cancels must see
      // to it that close() follows.
      notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      --poppersWaiting_;
    }
    // Empty here means closed as well. Items queued before close() are still handed out, so
    // closing loses no file.
    if (items_.empty()) return std::nullopt;
    Check c = std::move(items_.front());
    items_.pop_front();
    if (pushersWaiting_ > 0 && items_.size() <= kQueueCapacity / 2) notFull_.notify_one();
    return c;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  // Relaxed is enough, as the flag only says to stop early; the error itself is read under the
  // mutex.
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Keeps the first error, since later ones may merely follow from it. The lock is released before
  // cancel(), which takes the same mutex and would otherwise deadlock.
  void fail(Error e) {
    {
      std::lock_guard lock(mu_);
      if (!firstError_) firstError_ = std::move(e);
    }
    cancel();
  }
  std::optional<Error> firstError() {
    std::lock_guard lock(mu_);
    return firstError_;
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<Check> items_;
  const int workers_;
  int pushersWaiting_ = 0;
  int poppersWaiting_ = 0;
  bool closed_ = false;
  std::atomic<bool> cancelled_{false};  // written under mu_, read without it
  std::optional<Error> firstError_;
};

// Hashes one file through its directory's descriptor into `hash`; the
// caller's buffer is reused for every file.
Result<void> hashFile(const Check& item, Sha256& hash, char* buffer) {
  auto file = item.dir->openRegular(item.name);
  if (!file) return fail(file.error());
  // The hash object serves many files, and one that failed midway may have left data in it.
  hash.reset();
  for (;;) {
    auto n = file->read(buffer, kReadChunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(buffer, *n);
  }
  return {};
}

// Runs until the queue is closed and empty, or until something fails. After a cancellation the
// item just taken is dropped unchecked, which is fine because the whole validation fails then.
void hashWorker(CheckQueue& queue) {
  auto buffer = bufferPool().take();
  Sha256 hash;
  while (auto item = queue.pop()) {
    if (queue.cancelled()) break;
    if (auto hashed = hashFile(*item, hash, buffer.get()); !hashed) {
      queue.fail(hashed.error());
      break;
    }
    // A comparison of text: the manifest's digest must match in letter case too.
    if (hash.finishHex() != *item->digest) {
      queue.fail(Error(kDigestMismatchPrefix + item->path + kDigestMismatchSuffix));
      break;
    }
  }
  // Reached from each way out of the loop, so the buffer goes back to the pool after a failure as
  // well.
  bufferPool().give(std::move(buffer));
}

// Lexical cleaning of a "/"-separated path, as the manifest's keys must
// already be: "." and ".." resolved, doubled and trailing separators removed.
std::string cleanSlashPath(std::string_view p) {
  // Splits at each slash and keeps a stack of parts: "a//b/../c/" pushes a and b, drops b at "..",
  // pushes c and gives "a/c". An empty path becomes ".".
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." that has nothing to cancel is kept in a relative path, so "../x" stays "../x", but
      // dropped at the root, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool isWindowsAbsolute(std::string_view key) {
  // Matches "C:/x" and "C:\\x", which a test for a leading slash would let through; "C:x" does not
  // match.
  if (key.size() >= 3 && std::isalpha(static_cast<unsigned char>(key[0])) && key[1] == ':' &&
      (key[2] == '/' || key[2] == '\\'))
    return true;
  return key.starts_with("//") || key.starts_with("\\\\");
}

// Accepts either integer representation as long as the value fits a signed 64-bit integer. A
// double is refused even when it is whole, such as 1.0.
std::optional<std::int64_t> strictInt(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_uint64());
  return std::nullopt;
}

// Serves both the saved record and the startup hash, so changing a key or the form of a value
// makes startup stamps in existing records stop matching.
json::object stampJson(const CompanyToolStamp& s) {
  json::object o;
  o["path"] = s.path;
  o["size"] = s.size;
  o["modified"] = s.modified;
  o["mode"] = s.mode;
  return o;
}

// A field that is absent keeps its default, while one of the wrong type rejects the whole stamp.
std::optional<CompanyToolStamp> parseStamp(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  CompanyToolStamp s;
  if (auto* p = findField(o, "path")) {
    if (!p->is_string()) return std::nullopt;
    s.path = std::string(p->as_string());
  }
  if (auto* p = findField(o, "size")) {
    auto n = strictInt(*p);
    if (!n) return std::nullopt;
    s.size = *n;
  }
  if (auto* p = findField(o, "modified")) {
    auto n = strictInt(*p);
    if (!n) return std::nullopt;
    s.modified = *n;
  }
  if (auto* p = findField(o, "mode")) {
    auto n = strictInt(*p);
    // Checked before the cast, which would otherwise wrap: 4294967296 would turn into mode 0.
    if (!n || *n < 0 || *n > UINT32_MAX) return std::nullopt;
    s.mode = static_cast<std::uint32_t>(*n);
  }
  return s;
}

std::optional<CompanyToolCheck> parseToolCheck(std::string_view text) {
  auto v = parseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  CompanyToolCheck c;
  // Cleared so that a record without a version fails the lookup's test for 1, whatever default the
  // struct has.
  c.version = 0;
  // Both helpers return true for a missing key and leave the target untouched; false means the key
  // is there with the wrong type.
  auto str = [&](const char* key, std::string& out) {
    auto* p = findField(o, key);
    if (!p) return true;
    if (!p->is_string()) return false;
    out = std::string(p->as_string());
    return true;
  };
  auto num = [&](const char* key, std::int64_t& out) {
    auto* p = findField(o, key);
    if (!p) return true;
    auto n = strictInt(*p);
    if (!n) return false;
    out = *n;
    return true;
  };
  std::int64_t version = 0;
  if (!num("version", version) || !num("verified_at", c.verifiedAt)) return std::nullopt;
  if (!str("platform", c.platform) || !str("arch", c.arch) || !str("digest", c.digest) ||
      !str("startup", c.startup))
    return std::nullopt;
  if (auto* a = findField(o, "archive")) {
    auto s = parseStamp(*a);
    if (!s) return std::nullopt;
    c.archive = *s;
  }
  c.version = static_cast<int>(version);
  return c;
}

}  // namespace

// Works on the text of the path only and resolves no links. Stamps are compared by path and
// records are named after it, so "/a/b/" and "/a/./b" must both come out as "/a/b"; the root keeps
// its single slash.
Result<fs::path> absoluteClean(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(Error(ec.message()).wrap("absolute " + path.string()));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Checks types, not values: missing keys leave the defaults for the validation to refuse. A null
// platform, arch or files counts as missing, whereas a null protocol_version is an error.
Result<CompanyManifest> parseCompanyManifest(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("manifest is not an object");
  const auto& o = v->as_object();
  CompanyManifest m;
  if (auto* p = findField(o, "protocol_version")) {
    auto n = strictInt(*p);
    if (!n) return fail("protocol_version is not an integer");
    m.protocol = *n;
  }
  for (auto [key, out] : {std::pair{"platform", &m.platform}, std::pair{"arch", &m.arch}}) {
    if (auto* p = findField(o, key)) {
      if (p->is_null()) continue;
      if (!p->is_string()) return fail(std::string(key) + " is not a string");
      *out = std::string(p->as_string());
    }
  }
  if (auto* p = findField(o, "files"); p && !p->is_null()) {
    if (!p->is_object()) return fail("files is not an object");
    for (const auto& kv : p->as_object()) {
      if (!kv.value().is_string()) return fail("files value is not a string");
      m.files[std::string(kv.key())] = std::string(kv.value().as_string());
    }
  }
  return m;
}

// Requires keys to be in clean form already, since the walk looks up its own paths literally:
// "a/../b" would never match "b". The empty key fails because it cleans to ".".
bool validManifestKey(std::string_view key) {
  if (key.find('\\') != std::string_view::npos) return false;
  if (key.starts_with("/") || isWindowsAbsolute(key)) return false;
  if (cleanSlashPath(key) != key) return false;
  return !key.starts_with("../");
}

// Used by both the full check and the startup stamp, so adding or removing a name here changes the
// stamp and makes earlier records unusable.
std::vector<std::string> companyRuntimeRequired() {
  std::string ext = kToolSuffix;
  std::vector<std::string> out = {"launch.py",
                                  "packages/quilm/company_runtime.py",
                                  "tools/ffmpeg" + ext,
                                  "tools/ffprobe" + ext,
                                  "packages/openpyxl/__init__.py",
                                  "packages/docx/__init__.py",
                                  "packages/pptx/__init__.py",
                                  "packages/pypdf/__init__.py",
                                  "packages/PIL/__init__.py",
                                  "packages/pandas/__init__.py"};
  for (const char* name : {"harness", "memory", "browser", "gateway"})
    out.push_back(std::string("packages/kest_") + name + "/__init__.py");
  out.push_back(kInterpreterPath);
  return out;
}

// Links are not followed, so an interpreter that is a symlink fails the test for a regular file,
// and so does one below 1024 bytes. The launcher only has to exist.
bool launchReady(const fs::path& dir) {
  auto launcher = statEntry(dir / kLauncherName, false);
  if (!launcher) return false;
  auto python = statEntry(dir / kInterpreterPath, false);
  return python && python->kind == EntryKind::regular && python->size >= 1024;
}

// Four threads hash while the calling thread walks.
Result<void> validateCompanyRuntime(const fs::path& root) {
  return validateCompanyRuntimeWorkers(root, 4);
}

// Cheap manifest checks come first, then the threads start. From there on errors are stored
// instead of returned, because destroying a thread that was not joined terminates the program.
Result<void> validateCompanyRuntimeWorkers(const fs::path& root, int workers) {
  auto text = readFile(root / kManifestName, 64 << 20);
  if (!text) return fail(kManifestMissing);
  auto manifest = parseCompanyManifest(*text);
  if (!manifest || manifest->protocol != 1 || manifest->platform != kManifestPlatform ||
      manifest->arch != kManifestArch || manifest->files.empty())
    return fail(kManifestMismatch);
  // Queued checks point at digests in this map, so it must stay unchanged until the workers are
  // joined.
  const auto& files = manifest->files;
  for (const auto& required : companyRuntimeRequired())
    if (!files.contains(required)) return fail(kRequiredMissing + required);
  for (const auto& [key, digest] : files)
    if (!validManifestKey(key)) return fail(kManifestBadPath);

  auto confined = platform::ConfinedRoot::open(root);
  if (!confined) return fail(confined.error());
  auto rootDir = std::make_shared<const platform::ConfinedRoot>(std::move(*confined));

  // Without a worker nobody would drain the queue, and the walk would block for good at the 33rd
  // file.
  workers = std::max(1, workers);
  CheckQueue queue(workers);
  std::vector<std::thread> pool;
  for (int i = 0; i < workers; ++i) pool.emplace_back([&] { hashWorker(queue); });

  size_t sent = 0;
  std::optional<Error> walkError;
  // Depth-first walk in lexical order without following links; the root first.
  auto rootStat = statEntry(root, false);
  if (!rootStat) walkError = rootStat.error();
  else if (rootStat->kind == EntryKind::symlink) walkError = Error(kSymlinkRefused);
  bool stopped = false;
  // Each directory is opened once, confined, relative to its parent's
  // descriptor; its files are opened relative to it by the workers.
  auto walkDir = [&](auto&& self, const std::shared_ptr<const platform::ConfinedRoot>& dir,
                     const std::string& rel) -> void {
    auto entries = dir->listTypes(".", SIZE_MAX);
    if (!entries) {
      walkError = entries.error();
      return;
    }
    // Sorting gives the walk a fixed order, so of several bad entries it meets the same one first
    // each time.
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& e : *entries) {
      if (walkError || stopped) return;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.symlink || e.type == platform::FileType::symlink) {
        walkError = Error(kSymlinkRefused);
        return;
      }
      if (e.type == platform::FileType::directory) {
        auto sub = dir->openDirectory(e.name);
        if (!sub) {
          walkError = sub.error();
          return;
        }
        self(self, std::make_shared<const platform::ConfinedRoot>(std::move(*sub)), path);
        continue;
      }
      // Compares the whole relative path, so only the manifest at the root is exempt; a file of
      // that name in a subdirectory must be listed like any other.
      if (path == kManifestName) continue;
      auto it = files.find(path);
      if (it == files.end()) {
        walkError = Error(kUnlistedFile + path);
        return;
      }
      // Checked before queuing, so a listed name that is a pipe or a device is never handed to a
      // worker.
      if (e.type != platform::FileType::regular) {
        walkError = Error(kUnreadableFile + path);
        return;
      }
      // False means a worker has failed. Its error is already in the queue, so the walk only
      // unwinds and sets none of its own.
      if (!queue.push(Check{dir, std::move(e.name), std::move(path), &it->second})) {
        stopped = true;
        return;
      }
      ++sent;
    }
  };
  if (!walkError) walkDir(walkDir, rootDir, "");
  // After a walk error the files still queued need no hashing. close() must follow in either case,
  // as sleeping workers wait for it and join() waits for them.
  if (walkError) queue.cancel();
  queue.close();
  for (auto& t : pool) t.join();

  // A worker's error takes precedence over one from the walk when both occurred.
  if (auto e = queue.firstError()) return fail(*e);
  if (walkError) return fail(*walkError);
  // Each file sent has a distinct, listed path, so equal counts mean that no listed file is
  // absent: 120 listed and 119 sent leaves one missing. A manifest that lists itself fails here,
  // because the walk skips it.
  if (sent != files.size()) return fail(kListedFileMissing);
  if (!launchReady(root)) return fail(kNoInterpreter);
  return {};
}

// Follows links, so the stamp holds the target's size, time and mode under the path as given, made
// absolute.
Result<CompanyToolStamp> companyArchiveStamp(const fs::path& archive) {
  auto abs = absoluteClean(archive);
  if (!abs) return fail(abs.error());
  auto st = statEntry(*abs, true);
  if (!st) return fail(st.error());
  if (st->kind != EntryKind::regular) return fail(kArchiveNotRegular);
  return CompanyToolStamp{abs->string(), st->size, st->modifiedNanos, st->mode};
}

// Hashing the path gives a flat name of fixed length, 64 hex digits, whatever the path contains.
// Each archive path has one record, replaced by the next save.
fs::path companyCheckPath(const fs::path& home, const std::string& absoluteArchive) {
  return home / "company-runtime" / "tool-checks" / (sha256Hex(absoluteArchive) + ".json");
}

// Reads metadata for a fixed set of entries and the content of the manifest alone, which keeps it
// cheap enough to repeat at a start. The map's order keeps the result independent of the order in
// which names were added.
Result<std::string> companyStartupStamp(const fs::path& root) {
  std::map<std::string, bool> entries;  // path -> is a directory; ordered by bytes
  entries["."] = true;
  entries[kManifestName] = false;
  for (const auto& required : companyRuntimeRequired()) {
    entries[required] = false;
    std::string dir = required;
    // Adds each parent directory: "packages/docx/__init__.py" also gives "packages/docx" and
    // "packages". A directory's modification time changes when an entry directly in it is added,
    // removed or renamed, so that shows in the stamp.
    for (size_t slash; (slash = dir.rfind('/')) != std::string::npos;) {
      dir.resize(slash);
      entries[dir] = true;
    }
  }
  Sha256 hash;
  for (const auto& [rel, isDir] : entries) {
    auto st = statEntry(rel == "." ? root : root / rel, false);
    if (!st) return fail(st.error());
    bool ok = isDir ? st->kind == EntryKind::directory : st->kind == EntryKind::regular;
    if (!ok) return fail(kStartupEntryWrong + rel);
    CompanyToolStamp stamp{rel, st->size, st->modifiedNanos, st->mode};
    hash.update(toJson(stampJson(stamp), JsonStyle{0, true}));
    hash.update("\n");
  }
  auto manifest = readFile(root / kManifestName);
  if (!manifest) return fail(manifest.error());
  hash.update(*manifest);
  if (!launchReady(root)) return fail(kNoInterpreter);
  return hash.finishHex();
}

// Returns an empty path whenever the record is absent, unreadable or no longer fits; these cases
// are not told apart.
fs::path cachedCompanyRuntime(const fs::path& home, const CompanyToolStamp& archive) {
  auto text = readFile(companyCheckPath(home, archive.path), 1 << 20);
  if (!text) return {};
  auto record = parseToolCheck(*text);
  if (!record || record->version != 1 || record->platform != kManifestPlatform ||
      record->arch != kManifestArch || !(record->archive == archive))
    return {};
  // The folder name is built from the decoded 32 bytes, not from the record's text, so nothing but
  // a digest can become part of the path.
  auto raw = hexDecode(record->digest);
  if (!raw || raw->size() != 32) return {};
  fs::path root = home / "company-runtime" / "tools" / hexEncode(*raw);
  auto startup = companyStartupStamp(root);
  if (!startup || *startup != record->startup) return {};
  return root;
}

std::string encodeCompanyToolCheck(const CompanyToolCheck& r) {
  json::object o;
  o["version"] = r.version;
  o["platform"] = r.platform;
  o["arch"] = r.arch;
  o["archive"] = stampJson(r.archive);
  o["digest"] = r.digest;
  o["startup"] = r.startup;
  o["verified_at"] = r.verifiedAt;
  return toJson(o, JsonStyle{0, true}) + "\n";
}

// Best effort: without a record the next lookup simply finds nothing, so failures are not returned
// and only a failed save is logged.
void recordCompanyRuntime(const fs::path& home, const CompanyToolStamp& archive,
                          const std::string& digest, const fs::path& root) {
  auto startup = companyStartupStamp(root);
  if (!startup) return;
  // Stamped a second time so that an archive replaced while its runtime was being prepared is not
  // tied to the old content.
  auto again = companyArchiveStamp(archive.path);
  if (!again || !(*again == archive)) return;  // the archive changed meanwhile
  CompanyToolCheck record;
  record.platform = kManifestPlatform;
  record.arch = kManifestArch;
  record.archive = archive;
  record.digest = digest;
  record.startup = *startup;
  record.verifiedAt = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (auto saved = saveCompanyToolCheck(companyCheckPath(home, archive.path), record); !saved)
    logError(kRecordNotSaved, saved.error());
}

// Writes a temporary file in the record's own directory, which keeps the rename within one file
// system, and then replaces the record, so readers meet the old or the new one, not half of it.
Result<void> saveCompanyToolCheck(const fs::path& recordPath, const CompanyToolCheck& record) {
  fs::path dir = recordPath.parent_path();
  if (auto made = makeDirs(dir, 0700); !made) return fail(made.error());
  fs::path tmp = dir / (".check-" + randomHex(8) + ".tmp");
  // Cleans up on each early return; after the rename the name is gone and there is nothing to
  // remove. Declared before the file, it is destroyed after it.
  struct Remove {
    const fs::path& p;
    ~Remove() { platform::removeFile(p); }
  } remove{tmp};
  int err = 0;
  platform::File file = platform::createNewFile(tmp, 0600, err);
  if (err != 0) return fail(systemError("open " + tmp.string(), err));
  std::string text = encodeCompanyToolCheck(record);
  if (auto w = file.writeAll(text); !w) return fail(w.error().wrap("write " + tmp.string()));
  // Synced before the rename; otherwise a crash could leave the final name with content that never
  // reached the disk.
  if (auto s = file.sync(); !s) return fail(s.error().wrap("sync " + tmp.string()));
  if (auto c = file.close(); !c) return fail(c.error().wrap("close " + tmp.string()));
  if (int e = platform::replaceFile(tmp, recordPath); e != 0)
    return fail(systemError("rename " + tmp.string(), e));
  return {};
}

}  // namespace kestrune::runtime
