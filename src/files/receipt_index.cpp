#include "files/receipt_index.h"

#include <algorithm>
#include <system_error>

namespace kestrune::files {
namespace {

using Time = ReceiptIndex::Time;

// Newest first; an entry without a readable time is not newer than any other.
bool newerThan(const std::optional<Time>& a, const std::optional<Time>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

std::optional<Time> modifiedTime(const std::filesystem::path& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

std::optional<Time> ReceiptIndex::stamp(const std::filesystem::path& dir) {
  return modifiedTime(dir);
}

// Longer than the tick of the clock that stamps files (4 ms at the common
// kernel timer rate, 10 ms at the slowest).
constexpr auto kClockTick = std::chrono::milliseconds(20);

bool ReceiptIndex::sync(const std::filesystem::path& dir, const JournalRetention& retention) {
  auto now = stamp(dir);
  if (!now) {
    stamp_.reset();
    window_.clear();
    total_ = 0;
    return false;
  }
  if (!stamp_ || racy_ || *stamp_ != *now) rebuild(dir, &retention);
  return true;
}

void ReceiptIndex::pruneOnce(const std::filesystem::path& dir, const JournalRetention& retention) {
  if (pruned_) return;
  if (retention.age.count() <= 0) {
    pruned_ = true;
    return;
  }
  rebuild(dir, &retention);
}

void ReceiptIndex::rebuild(const std::filesystem::path& dir, const JournalRetention* retention) {
  // The stamp is read before the listing: whatever changes during or after
  // the listing leaves a later stamp, and the next sync lists again.
  auto before = stamp(dir);
  stamp_.reset();
  window_.clear();
  total_ = 0;
  if (!before) return;

  // The listing holds names and times only: a Cached carries room for a
  // decoded receipt (about 500 bytes), and a vector of those for every
  // receipt of a large journal is a buffer of many megabytes, which the
  // allocator keeps resident in the arena of whichever thread listed.
  struct Listed {
    std::string name;
    std::optional<Time> modified;
  };
  std::vector<Listed> items;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    std::error_code timeEc;
    auto modified = it->last_write_time(timeEc);
    items.push_back({path.filename().string(), timeEc ? std::nullopt : std::optional(modified)});
  }
  if (ec) return;
  std::stable_sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) {
    return newerThan(a.modified, b.modified);
  });

  bool removed = false;
  if (retention && !pruned_) {
    pruned_ = true;
    if (retention->age.count() > 0 && items.size() > retention->keepNewest) {
      Time cutoff = Time::clock::now() - retention->age;
      auto kept = items.begin() + static_cast<std::ptrdiff_t>(retention->keepNewest);
      auto gone = std::stable_partition(kept, items.end(), [&](const Listed& c) {
        // A receipt whose time cannot be read is kept: nothing says it is old.
        return !c.modified || *c.modified >= cutoff;
      });
      for (auto it = gone; it != items.end(); ++it) {
        std::error_code removeEc;
        if (std::filesystem::remove(dir / it->name, removeEc)) removed = true;
      }
      items.erase(gone, items.end());
    }
  }

  total_ = items.size();
  std::vector<Cached> window;
  window.reserve(std::min(items.size(), kWindow));
  for (auto& item : items) {
    if (window.size() >= kWindow) break;
    auto receipt = readOperation(dir / item.name);
    window.push_back({std::move(item.name), item.modified, std::move(receipt)});
  }
  window_ = std::move(window);
  // Our own removals changed the directory after the stamp; listing once
  // more at the next sync is cheaper than reasoning about what else did.
  stamp_ = removed ? std::nullopt : before;
  // A stamp from the current tick of the file system's coarse clock would not
  // change if somebody added a receipt later in the same tick: list again at
  // the next sync rather than trust it.
  racy_ = Time::clock::now() - *before < kClockTick;
}

void ReceiptIndex::noteWritten(const std::filesystem::path& dir, std::optional<Time> before,
                               const std::string& name, const Operation& receipt) {
  if (!stamp_ || !before || *before != *stamp_) {
    stamp_.reset();
    return;
  }
  auto found =
      std::find_if(window_.begin(), window_.end(), [&](const Cached& c) { return c.name == name; });
  if (found != window_.end())
    window_.erase(found);
  else
    ++total_;
  Cached entry{name, modifiedTime(dir / name), receipt};
  // Ahead of every entry that is not newer, so among equal times (the clock
  // of the file system is coarse) the latest write comes first.
  auto at = std::find_if(window_.begin(), window_.end(),
                         [&](const Cached& c) { return !newerThan(c.modified, entry.modified); });
  window_.insert(at, std::move(entry));
  if (window_.size() > kWindow) window_.resize(kWindow);
  stamp_ = stamp(dir);
}

}  // namespace kestrune::files
