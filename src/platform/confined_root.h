// A directory through which relative paths are opened, examined and created
// without ever leaving it: "..", absolute paths, symbolic links and (on
// Windows) reparse points anywhere on a path are refused by the kernel's own
// resolution, so a component swapped for a link between a check and a use
// still cannot lead outside.
//
// The root keeps referring to the directory that was opened, even when that
// directory is renamed or moved afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::platform {

// Which file system object a handle or path refers to.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // file index on Windows
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class FileType { regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::other;
  std::int64_t size = 0;
  std::uint64_t links = 0;    // hard-link count
  bool reparsePoint = false;  // always false on Linux
  std::int64_t modifiedNanos = 0;
  FileIdentity identity;
  // Kind and permission bits in the POSIX encoding; on Windows made from the
  // kind and the read-only attribute, stable on one computer.
  std::uint32_t mode = 0;
};

// An open file: a descriptor (Linux) or handle (Windows), closed on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const;
  // Information about the open object itself (fstat).
  Result<FileInfo> info() const;
  // Reads up to size bytes; 0 at the end of the file.
  Result<size_t> read(void* data, size_t size);
  // Writes all bytes.
  Result<void> writeAll(std::string_view bytes);
  // Flushes the file's data and metadata to stable storage.
  Result<void> sync();
  // Closes the file, reporting the close error.
  Result<void> close();

  std::intptr_t native() const { return handle_; }
  explicit File(std::intptr_t handle) : handle_(handle) {}

 private:
  std::intptr_t handle_ = -1;
};

struct DirectoryEntry {
  std::string name;
  bool symlink = false;            // as the directory listing reports it
  std::optional<FileInfo> info;   // examined without following a link; empty on failure
  // The entry's type: from info when it was examined, else as the directory
  // listing reports it (other when it reports none).
  FileType type = FileType::other;
};

class ConfinedRoot {
 public:
  ConfinedRoot() = default;
  ~ConfinedRoot();
  ConfinedRoot(ConfinedRoot&& other) noexcept;
  ConfinedRoot& operator=(ConfinedRoot&& other) noexcept;
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;

  // Opens an existing directory. The path should already be resolved; a
  // failure carries the operating system's error text.
  static Result<ConfinedRoot> open(const std::filesystem::path& directory);

  bool isOpen() const;
  void close();

  // Information about the directory the root refers to.
  Result<FileInfo> info() const;

  // Examines a relative path ("a/b/c", "/" separated) without following a
  // final link: the parent is resolved confined, the last element is
  // examined as it is. Empty when the last element does not exist; an error
  // when the parent cannot be resolved.
  Result<std::optional<FileInfo>> examine(std::string_view relative) const;

  // Opens a path for reading without creating it. Objects that are not
  // regular files (FIFOs, devices, sockets, directories) are opened without
  // being read from, so opening them has no side effects; their info() tells
  // what they are and read() fails.
  Result<File> openRead(std::string_view relative) const;

  // Opens a directory below this root as a root of its own, confined as any
  // other open: a walk opens each directory once and every name in it
  // relative to that, instead of resolving the whole path for each file.
  Result<ConfinedRoot> openDirectory(std::string_view relative) const;

  // Opens a regular file for reading with a single open, for callers that
  // have seen the name listed as a regular file: the open object itself is
  // examined and anything else (the name was replaced since) is refused.
  // Unlike openRead() nothing is looked at before the open, so a device put
  // in the file's place in the meantime is opened (without blocking and
  // without becoming the controlling terminal) before it is refused; that
  // window between a look and an open exists for openRead() as well.
  Result<File> openRegular(std::string_view relative) const;

  // Creates a new file for writing only; fails when anything already exists
  // under the name, a link included.
  Result<File> createExclusive(std::string_view relative, unsigned mode = 0600) const;

  // Creates a directory and any missing parents ("a/b/c") with the given
  // mode; existing directories are kept as they are. A link or anything but
  // a directory on the way is refused.
  Result<void> makeDirectories(std::string_view relative, unsigned mode = 0700) const;

  // Removes a file (not a directory); a final link is removed, not followed.
  Result<void> remove(std::string_view relative) const;

  // Reads at most maxEntries entries of a directory ("." for the root) in
  // the order the file system returns them; "." and ".." are left out.
  // Each entry is examined without following a link.
  Result<std::vector<DirectoryEntry>> list(std::string_view relative, size_t maxEntries) const;

  // As list(), but an entry is examined (info) only when the listing does
  // not report its type; otherwise only its type is known. One system call
  // per directory block instead of one per entry.
  Result<std::vector<DirectoryEntry>> listTypes(std::string_view relative, size_t maxEntries) const;

 private:
  std::intptr_t handle_ = -1;
};

// Identity of the object at a path, following links (stat).
Result<FileIdentity> fileIdentity(const std::filesystem::path& path);

}  // namespace kestrune::platform
