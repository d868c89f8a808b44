// Windows: a directory handle; every path below it is opened one element at
// a time with NtCreateFile relative to the handle of the element before,
// never following a reparse point (FILE_OPEN_REPARSE_POINT), and any element
// that is a reparse point (symbolic link, junction, mount point, cloud
// placeholder) is refused. "..", ".", empty elements, separators inside an
// element and stream names (":") never reach the file system.
#include "platform/confined_root.h"

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

namespace kestrune::platform {
namespace {

// Dispositions (the first three) and options (the rest) go to NtCreateFile in separate parameters,
// so kFileOpen and kDirectoryFile can both be 1 without clashing.
constexpr ULONG kFileOpen = 0x00000001;
constexpr ULONG kFileCreate = 0x00000002;
constexpr ULONG kFileOpenIf = 0x00000003;
constexpr ULONG kDirectoryFile = 0x00000001;
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kSynchronousIo = 0x00000020;
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG kOpenForBackup = 0x00004000;

// Turns a Win32 error code into the system's message text without its trailing line break, or into
// "error N" when the system has no text for it.
Error winError(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  // FormatMessageW allocated this buffer itself, so it has to go back through LocalFree.
  if (buffer) LocalFree(buffer);
  return Error(text.empty() ? "error " + std::to_string(code) : text);
}

// NtCreateFile and RtlNtStatusToDosError come from ntdll, which every
// process has loaded; the build links its import library.
Error statusError(NTSTATUS status) { return winError(RtlNtStatusToDosError(status)); }

// Invalid UTF-8 makes the first call return 0, so the result is an empty string; elements() relies
// on that to refuse such names.
std::wstring widen(std::string_view text) {
  int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), len);
  return out;
}

// Takes an explicit length in characters because names in a directory listing are not
// NUL-terminated.
std::string narrow(const wchar_t* text, size_t size) {
  int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), len, nullptr, nullptr);
  return out;
}

// Splits a "/" separated relative path; refuses anything that is not a plain name.
Result<std::vector<std::wstring>> elements(std::string_view relative) {
  std::vector<std::wstring> out;
  // "." stands for the root itself and gives an empty list. Callers that need a name for the last
  // element refuse that; openDirectory and list accept it.
  if (relative == ".") return out;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    // "a/b" gives "a" (start 0, slash 1) and then "b" (start 2, no slash). A leading, doubled or
    // trailing slash yields an empty element, which is refused below.
    std::string_view e = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // The explicit length 3 keeps the NUL in the set of refused characters; built from a plain
    // literal, the set would end before it.
    if (e.empty() || e == "." || e == ".." ||
        e.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return fail(winError(ERROR_INVALID_NAME));
    std::wstring w = widen(e);
    if (w.empty()) return fail(winError(ERROR_INVALID_NAME));
    out.push_back(std::move(w));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Sole owner of a Win32 handle, closed on destruction. It lets the functions below return early on
// an error without leaking what they have opened.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    // Both values are checked because CreateFileW reports failure as INVALID_HANDLE_VALUE, while
    // an empty or moved-from Handle holds null.
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    // The swap leaves the old handle in the source, whose destructor closes it.
    std::swap(h_, o.h_);
    return *this;
  }
  HANDLE get() const { return h_; }
  // Gives up ownership: the caller must close the handle or store it in a File or ConfinedRoot,
  // which then does.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Describes the object behind an open handle, not a path, so the answer cannot refer to something
// that has since taken the same name.
Result<FileInfo> infoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bhi{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandle(h, &bhi)) return fail(winError(GetLastError()));
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return fail(winError(GetLastError()));
  FileInfo info;
  info.reparsePoint = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  DWORD kind = GetFileType(h);
  // The order matters. A symbolic link to a directory also has the directory attribute, so links
  // are tested first. A junction comes out as a directory with reparsePoint set, so callers must
  // look at that flag as well as the type. Any other reparse point on a file becomes "other",
  // never "regular".
  if (info.reparsePoint && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK)
    info.type = FileType::symlink;
  else if (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.type = FileType::directory;
  else if (kind == FILE_TYPE_DISK && !info.reparsePoint)
    info.type = FileType::regular;
  else
    info.type = FileType::other;
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bhi.nFileSizeHigh) << 32) |
                                        bhi.nFileSizeLow);
  info.links = bhi.nNumberOfLinks;
  ULARGE_INTEGER t;
  t.LowPart = bhi.ftLastWriteTime.dwLowDateTime;
  t.HighPart = bhi.ftLastWriteTime.dwHighDateTime;
  // FILETIME counts units of 100 ns. The subtraction moves the zero point, and the factor turns
  // units into nanoseconds: 10 units past the constant become 1000.
  info.modifiedNanos = static_cast<std::int64_t>((t.QuadPart - 116444736000000000ULL) * 100);
  // The volume serial number and the file index together identify a file, so two hard links to one
  // file give the same identity.
  info.identity = {bhi.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow};
  bool readOnly = (bhi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The mode is made up from the type and the read-only attribute; access control lists are not
  // consulted. A read-only file gets 0100444, a writable one 0100644.
  switch (info.type) {
    case FileType::regular:
      info.mode = 0100000u | (readOnly ? 0444u : 0644u);
      break;
    case FileType::directory:
      info.mode = 0040000u | 0755u;
      break;
    case FileType::symlink:
      info.mode = 0120000u | 0777u;
      break;
    case FileType::other:
      info.mode = 0;
      break;
  }
  return info;
}

// Opens one element relative to a directory handle without following a reparse point.
Result<Handle> openAt(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, NTSTATUS* statusOut = nullptr) {
  // The name is looked up in dir alone, so it must be a single element that has passed through
  // elements(). A reparse point is opened as itself and is not refused here; the caller has to
  // examine the handle.
  constexpr ULONG attributes = FILE_ATTRIBUTE_NORMAL;
  UNICODE_STRING uname;
  uname.Buffer = const_cast<PWSTR>(name.c_str());
  // Lengths are in bytes and leave out the terminator: "abc" has length 6.
  uname.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Synchronous I/O requires SYNCHRONIZE access, so it is added to whatever the caller asks for.
  // Full sharing lets others read, write, rename or delete the file while it is open here.
  NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, attributes,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                           options | kSynchronousIo | kOpenReparsePoint | kOpenForBackup, nullptr, 0);
  // Hands out the raw status, so that examine can tell a missing name from other failures.
  if (statusOut) *statusOut = status;
  // Error and warning statuses have the top bit set and are therefore negative.
  if (status < 0) return fail(statusError(status));
  return Handle(h);
}

// Walks to the directory that holds the last element, refusing reparse
// points; with kFileOpenIf, missing directories on the way are created.
Result<Handle> openParent(HANDLE root, const std::vector<std::wstring>& parts, size_t count,
                          ULONG disposition = kFileOpen) {
  // Opens the first count elements in turn, each relative to the one before, and returns an owned
  // handle to the last. Callers pass size() - 1 to stop at the parent, or size() to include the
  // last element.
  Handle current;
  HANDLE at = root;
  for (size_t i = 0; i < count; ++i) {
    auto next = openAt(at, parts[i], FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                       disposition, kDirectoryFile);
    if (!next) return fail(next.error());
    // The check is made on the handle that the next step starts from, so replacing the directory
    // in between cannot redirect the walk.
    auto info = infoOf(next->get());
    if (!info) return fail(info.error());
    if (info->reparsePoint) return fail(winError(ERROR_CANT_ACCESS_FILE));
    // The previous directory's handle moves into next and is closed when this round ends; by then
    // at already refers to the new one.
    current = std::move(*next);
    at = current.get();
  }
  // With no element to open, the result is the root. It is duplicated because the caller closes
  // what it gets, and the root's own handle must stay open.
  if (count == 0) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), root, GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return fail(winError(GetLastError()));
    current = Handle(dup);
  }
  return current;
}

}  // namespace

// In File and ConfinedRoot, -1 means not open. Moving from an object sets it to -1, so each handle
// has one owner and is closed once.
File::~File() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool File::isOpen() const { return handle_ != -1; }
Result<FileInfo> File::info() const { return infoOf(reinterpret_cast<HANDLE>(handle_)); }
// Reads at most 1 GiB per call, since ReadFile takes a 32-bit count, and may return less than
// asked. Zero for a non-zero size means the end of the data.
Result<size_t> File::read(void* data, size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return fail(winError(err));
  }
  return static_cast<size_t>(got);
}
Result<void> File::writeAll(std::string_view bytes) {
  // WriteFile also takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
  // GiB needs at least three rounds. On failure, earlier pieces stay written.
  while (!bytes.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), want, &put, nullptr))
      return fail(winError(GetLastError()));
    bytes.remove_prefix(put);
  }
  return {};
}
Result<void> File::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return fail(winError(GetLastError()));
  return {};
}
Result<void> File::close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Cleared before CloseHandle, so that the destructor does not close the handle again even if
  // this call fails. Closing a second time succeeds and does nothing.
  handle_ = -1;
  if (!CloseHandle(h)) return fail(winError(GetLastError()));
  return {};
}

ConfinedRoot::~ConfinedRoot() { close(); }
ConfinedRoot::ConfinedRoot(ConfinedRoot&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
ConfinedRoot& ConfinedRoot::operator=(ConfinedRoot&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool ConfinedRoot::isOpen() const { return handle_ != -1; }
// May be called repeatedly; the destructor and move assignment rely on that.
void ConfinedRoot::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<ConfinedRoot> ConfinedRoot::open(const std::filesystem::path& directory) {
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all. Links in this path are
  // followed, unlike those in paths below the root, so the caller chooses what the root is.
  HANDLE h = CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError(GetLastError()));
  // Closes the handle on the error returns below; release() passes it to the root on success.
  Handle guard(h);
  auto info = infoOf(h);
  if (!info) return fail(info.error());
  if (info->type != FileType::directory) return fail(winError(ERROR_DIRECTORY));
  ConfinedRoot root;
  root.handle_ = reinterpret_cast<std::intptr_t>(guard.release());
  return root;
}

Result<FileInfo> ConfinedRoot::info() const { return infoOf(reinterpret_cast<HANDLE>(handle_)); }

// Reports on the last element itself, so a link is described and not its target. Only a missing
// last element gives an empty optional; a missing directory on the way is an error.
Result<std::optional<FileInfo>> ConfinedRoot::examine(std::string_view relative) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(winError(ERROR_INVALID_NAME));
  auto parent = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size() - 1);
  if (!parent) return fail(parent.error());
  constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
  NTSTATUS status = 0;
  // With no type option, files and directories can both be opened, and attribute access is enough
  // for infoOf.
  auto last = openAt(parent->get(), parts->back(), FILE_READ_ATTRIBUTES, kFileOpen, 0, &status);
  if (!last) {
    if (status == kNameNotFound) return std::optional<FileInfo>();
    return fail(last.error());
  }
  auto info = infoOf(last->get());
  if (!info) return fail(info.error());
  return std::optional<FileInfo>(*info);
}

// Opens the last element for reading without checking what kind it is. Callers that need a plain
// file use openRegular or check info() themselves.
Result<File> ConfinedRoot::openRead(std::string_view relative) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(winError(ERROR_INVALID_NAME));
  auto parent = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size() - 1);
  if (!parent) return fail(parent.error());
  auto file = openAt(parent->get(), parts->back(), GENERIC_READ, kFileOpen, kNonDirectoryFile);
  if (!file) {
    // A directory is opened for examination only, so its info() tells the caller.
    auto dir = openAt(parent->get(), parts->back(), FILE_READ_ATTRIBUTES, kFileOpen, kDirectoryFile);
    // Reports the first failure, since that one says why the file could not be read.
    if (!dir) return fail(file.error());
    return File(reinterpret_cast<std::intptr_t>(dir->release()));
  }
  return File(reinterpret_cast<std::intptr_t>(file->release()));
}

// "." yields a second, independent handle to this same root.
Result<ConfinedRoot> ConfinedRoot::openDirectory(std::string_view relative) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  // Every element, the last one included, is opened as a directory that is
  // not a reparse point.
  auto dir = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size());
  if (!dir) return fail(dir.error());
  ConfinedRoot root;
  root.handle_ = reinterpret_cast<std::intptr_t>(dir->release());
  return root;
}

Result<File> ConfinedRoot::openRegular(std::string_view relative) const {
  auto file = openRead(relative);
  if (!file) return fail(file.error());
  // The type is checked on the file already opened, so it holds for exactly the handle returned.
  // Directories, links and other reparse points are all refused.
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->type != FileType::regular) return fail(winError(ERROR_INVALID_PARAMETER));
  return file;
}

// kFileCreate fails when the name exists, whatever it is, so nothing is overwritten. The parent
// directories must exist already, the mode argument is ignored, and the file is opened for writing
// only.
Result<File> ConfinedRoot::createExclusive(std::string_view relative, unsigned) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(winError(ERROR_INVALID_NAME));
  auto parent = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size() - 1);
  if (!parent) return fail(parent.error());
  auto file = openAt(parent->get(), parts->back(), GENERIC_WRITE, kFileCreate, kNonDirectoryFile);
  if (!file) return fail(file.error());
  return File(reinterpret_cast<std::intptr_t>(file->release()));
}

Result<void> ConfinedRoot::makeDirectories(std::string_view relative, unsigned) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(winError(ERROR_INVALID_NAME));
  // kFileOpenIf opens directories that exist and creates the others, so repeating the call
  // succeeds. A file in the way is an error, and directories created before a failure remain.
  auto made = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size(), kFileOpenIf);
  if (!made) return fail(made.error());
  return {};
}

Result<void> ConfinedRoot::remove(std::string_view relative) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(winError(ERROR_INVALID_NAME));
  auto parent = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size() - 1);
  if (!parent) return fail(parent.error());
  // kNonDirectoryFile makes this fail for directories. A link to a file is opened as itself, so
  // the link is removed and its target stays.
  auto file = openAt(parent->get(), parts->back(), DELETE, kFileOpen, kNonDirectoryFile);
  if (!file) return fail(file.error());
  // This only marks the file for deletion; the name may remain until open handles to it, this one
  // included, are closed.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(file->get(), FileDispositionInfo, &disposition,
                                  sizeof disposition))
    return fail(winError(GetLastError()));
  return {};
}

// Lists one directory, not its subdirectories; "." lists the root. Entries beyond maxEntries are
// dropped without an error, so a result of exactly that size may be incomplete.
Result<std::vector<DirectoryEntry>> ConfinedRoot::list(std::string_view relative,
                                                       size_t maxEntries) const {
  auto parts = elements(relative);
  if (!parts) return fail(parts.error());
  auto dir = openParent(reinterpret_cast<HANDLE>(handle_), *parts, parts->size());
  if (!dir) return fail(dir.error());
  std::vector<DirectoryEntry> entries;
  std::vector<char> buffer(64 * 1024);
  // Builds an entry from the listing data alone, without opening the file. Only type, size and
  // reparsePoint are filled in; links, times, identity and mode keep their defaults.
  auto add = [&](const wchar_t* fileName, ULONG nameBytes, ULONG attributes, ULONG reparseTag,
                 LARGE_INTEGER endOfFile) {
    std::string name = narrow(fileName, nameBytes / sizeof(wchar_t));
    if (name == "." || name == ".." || entries.size() >= maxEntries) return;
    DirectoryEntry e;
    e.name = name;
    bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.symlink = reparse && reparseTag == IO_REPARSE_TAG_SYMLINK;
    FileInfo info;
    info.reparsePoint = reparse;
    // Same order as in infoOf: a junction counts as a directory, with reparsePoint telling it
    // apart.
    info.type = e.symlink                                   ? FileType::symlink
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::directory
                : reparse                                   ? FileType::other
                                                            : FileType::regular;
    info.size = endOfFile.QuadPart;
    e.info = info;
    e.type = info.type;
    entries.push_back(std::move(e));
  };
  // The extended class carries the reparse tag of each entry; file systems
  // without it (FAT, some network shares) answer ERROR_INVALID_PARAMETER, and
  // the older class carries the tag in EaSize for a reparse point instead.
  bool extended = true;
  bool first = true;
  while (entries.size() < maxEntries) {
    FILE_INFO_BY_HANDLE_CLASS cls =
        extended ? (first ? FileIdExtdDirectoryRestartInfo : FileIdExtdDirectoryInfo)
                 : (first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
    if (!GetFileInformationByHandleEx(dir->get(), cls, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      // Only the first call may switch classes, before any entry has been added. Since first stays
      // true, the older class also starts from the beginning, and nothing is skipped or listed
      // twice.
      if (first && extended && (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED)) {
        extended = false;
        continue;
      }
      return fail(winError(err));
    }
    first = false;
    // One call fills the buffer with a chain of records of varying length. Each NextEntryOffset
    // counts from its own record, hence the addition, and 0 marks the last one.
    for (size_t offset = 0;;) {
      const char* at = buffer.data() + offset;
      ULONG next;
      if (extended) {
        auto* p = reinterpret_cast<const FILE_ID_EXTD_DIR_INFO*>(at);
        add(p->FileName, p->FileNameLength, p->FileAttributes, p->ReparsePointTag, p->EndOfFile);
        next = p->NextEntryOffset;
      } else {
        auto* p = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        add(p->FileName, p->FileNameLength, p->FileAttributes, p->EaSize, p->EndOfFile);
        next = p->NextEntryOffset;
      }
      if (next == 0) break;
      offset += next;
    }
  }
  return entries;
}

namespace win {
// Makes infoOf, which is private to this file, available to other Windows code.
Result<FileInfo> fileInfoOf(HANDLE h) { return infoOf(h); }
}  // namespace win

// The directory information of a listing already carries every entry's type.
Result<std::vector<DirectoryEntry>> ConfinedRoot::listTypes(std::string_view relative,
                                                            size_t maxEntries) const {
  return list(relative, maxEntries);
}

// Unlike the lookups below a root, this follows links, so a link and its target give the same
// identity. Backup semantics let it accept directories too.
Result<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError(GetLastError()));
  Handle guard(h);
  auto info = infoOf(h);
  if (!info) return fail(info.error());
  return info->identity;
}

}  // namespace kestrune::platform
