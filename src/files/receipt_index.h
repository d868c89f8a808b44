// The newest receipts of one device's journal directory, kept between calls
// so the device panel's refresh reads a few dozen receipts, not the journal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/journal.h"

namespace kestrune::files {

class ReceiptIndex {
 public:
  using Time = std::filesystem::file_time_type;

  struct Cached {
    std::string name;
    std::optional<Time> modified;
    std::optional<Operation> receipt;  // unset when it could not be read or decoded
  };

  // How many of the newest receipts are held decoded. Results needs 20 that
  // pass its filters; a larger window absorbs revoked grants without a
  // fall-back to the listing.
  static constexpr std::size_t kWindow = 256;

  // Brings the window up to date with the directory: when the directory's
  // modification time differs from the one last seen (another program added,
  // replaced or removed a receipt) it is listed again. Returns false when
  // the directory cannot be examined.
  bool sync(const std::filesystem::path& dir, const JournalRetention& retention);

  // Lists the directory once in this run to remove receipts past the
  // retention rule; later calls do nothing.
  void pruneOnce(const std::filesystem::path& dir, const JournalRetention& retention);

  // The directory's modification time, for the write path to tell its own
  // changes from somebody else's.
  static std::optional<Time> stamp(const std::filesystem::path& dir);

  // Records a receipt this process has just published. before is the
  // directory's stamp from before the write: when it is not the one the
  // window was built from, somebody else changed the directory too, and the
  // window is rebuilt at the next sync instead. The stamp after the write is
  // trusted: another program that changes the directory within the same
  // tick of the file system's clock is seen at the directory's next change.
  void noteWritten(const std::filesystem::path& dir, std::optional<Time> before,
                   const std::string& name, const Operation& receipt);

  const std::vector<Cached>& newest() const { return window_; }
  // True when the window holds every receipt of the directory.
  bool complete() const { return total_ <= window_.size(); }

 private:
  void rebuild(const std::filesystem::path& dir, const JournalRetention* retention);

  std::optional<Time> stamp_;   // unset: never listed, or known to be stale
  bool racy_ = false;           // the stamp is too recent to prove nothing followed it
  std::vector<Cached> window_;  // newest first
  std::size_t total_ = 0;       // receipts in the directory at the last listing
  bool pruned_ = false;
};

// The index of each device directory the journal has, by device id.
struct Files::ReceiptIndexes {
  std::map<std::string, ReceiptIndex, std::less<>> devices;
};

}  // namespace kestrune::files
