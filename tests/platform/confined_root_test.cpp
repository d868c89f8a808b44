// The confined root on either system: nothing below it leads outside, whether
// through "..", an absolute or drive path, a stream name, a reserved device
// name, a link or junction, or a component swapped for a link after the root
// was opened.
#include "platform/confined_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "files/path_checks.h"
#include "support.h"
#include "test_support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using test::readAll;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a test
// can read or rename it at once. Binary mode keeps the bytes the same on either system. The parent
// directory must already exist.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Overload for an open File beside test::readAll, which takes a path. It reads on from the file's
// current position in pieces of up to 4096 bytes. A failed read ends the loop just as the end of
// the file does, so the caller gets what came before it and notices by comparing the text.
std::string readAll(File& file) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A symbolic link; empty on success, else why the system would not make one.
std::string makeSymlink(const fs::path& target, const fs::path& link, bool directory) {
  // The error_code overloads turn a refusal into a text for GTEST_SKIP instead of an exception.
  // Windows keeps file links and directory links apart, so the caller has to say which kind the
  // target is.
  std::error_code ec;
  if (directory)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  if (!ec) return {};
  std::string why = "creating a symbolic link failed (" + ec.message() + ")";
  if (test::underWine()) return why + ": Wine cannot create symbolic links";
#ifdef _WIN32
  return why + ": this account may not create symbolic links (Developer Mode is off)";
#else
  return why;
#endif
}

#ifdef _WIN32
// A junction (mount point) from link, a new empty directory, to target: the
// reparse data Windows itself writes for "mklink /J".
std::string makeJunction(const fs::path& target, const fs::path& link) {
  fs::create_directory(link);
  // Windows opens a directory only with the backup flag. The reparse flag makes the handle mean
  // the directory itself, and write access is needed to attach the mount point data to it.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot open the junction's directory";
  std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  std::wstring print = fs::absolute(target).wstring();
  // Laid out as the mount point form of a reparse buffer: 8 bytes of header, four WORDs that
  // locate the names, then the names. The offsets count bytes from the start of buffer. Zeroing
  // the whole struct also supplies the terminator behind each name.
  struct MountPointData {
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    wchar_t buffer[1024];
  } data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substituteOffset = 0;
  data.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // The print name starts behind the substitute name and its terminator. For the target C:\t the
  // substitute name has 8 characters, so its length is 16 bytes, the print name starts at 18 and
  // is 8 bytes long.
  data.printOffset = static_cast<WORD>(data.substituteLength + sizeof(wchar_t));
  data.printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(data.buffer, substitute.c_str(), data.substituteLength);
  std::memcpy(reinterpret_cast<char*>(data.buffer) + data.printOffset, print.c_str(),
              data.printLength);
  // Counts what follows the 8 header bytes: the four WORDs, both names and both terminators. For
  // C:\t that is 8 + 18 + 8 + 2 = 36, and the call below passes 8 + 36 = 44 bytes.
  data.dataLength =
      static_cast<WORD>(4 * sizeof(WORD) + data.printOffset + data.printLength + sizeof(wchar_t));
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &data, 8 + data.dataLength, nullptr, 0,
                            &returned, nullptr);
  // Taken before CloseHandle, which may overwrite the thread's last error.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (ok) return {};
  // Takes back the still empty directory, so that a failed attempt leaves no plain directory under
  // the link's name.
  fs::remove(link);
  std::string why = "setting a mount point failed (error " + std::to_string(err) + ")";
  if (test::underWine()) return why + ": Wine cannot create junctions";
  return why;
}
#endif

// Gives each test a granted directory, which it opens as the root, and a sibling named outside
// that holds a canary file. Being siblings, they are one ".." apart, so a path that escapes has
// something real to hit.
class ConfinedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(granted());
    fs::create_directories(outside());
    writeText(outside() / "canary.txt", "canary");
  }
  fs::path granted() const { return dir_.path() / "granted"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  // Whatever the calls did, the outside is as it was.
  void expectOutsideUntouched() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outside()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(readAll(outside() / "canary.txt"), "canary");
    EXPECT_TRUE(names.count("canary.txt"));
  }

  // Outlives the roots and files a test opens, because those are locals of the test body and close
  // before the fixture is destroyed.
  test::TempDir dir_;
};

TEST_F(ConfinedRootTest, ReadsWritesListsAndRemovesBelowTheRoot) {
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(root->makeDirectories("a/b/c"));
  ASSERT_TRUE(root->makeDirectories("a/b/c"));  // existing directories are kept
  {
    auto file = root->createExclusive("a/b/c/报告.txt");
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->writeAll("hello"));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->close());
  }
  // The root takes its names as UTF-8 strings. The u8 literal tells fs::path the same, since on
  // Windows a plain narrow string would be read in the system's code page and name another file.
  EXPECT_EQ(readAll(granted() / "a/b/c" / fs::path(u8"报告.txt")), "hello");
  // Never over an existing file.
  EXPECT_FALSE(root->createExclusive("a/b/c/报告.txt"));

  auto file = root->openRead("a/b/c/报告.txt");
  ASSERT_TRUE(file) << file.error().message();
  auto info = file->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->links, 1u);
  EXPECT_FALSE(info->reparsePoint);
  EXPECT_EQ(readAll(*file), "hello");
  file->close();

  // The result of examine has two layers. An error means the path could not be walked; success
  // with an empty value means the last component does not exist. So "a/none" succeeds empty, while
  // "none/x" fails at its parent.
  auto examined = root->examine("a/b");
  ASSERT_TRUE(examined);
  ASSERT_TRUE(*examined);
  EXPECT_EQ((*examined)->type, FileType::directory);
  auto missing = root->examine("a/none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(root->examine("none/x")) << "a missing parent is an error";

  auto entries = root->list("a/b/c", 10);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "报告.txt");
  ASSERT_TRUE((*entries)[0].info);
  EXPECT_EQ((*entries)[0].info->type, FileType::regular);
  EXPECT_EQ((*entries)[0].info->size, 5);

  ASSERT_TRUE(root->remove("a/b/c/报告.txt"));
  EXPECT_FALSE(fs::exists(granted() / "a/b/c" / fs::path(u8"报告.txt")));
  // Removing a name that is already gone is an error, not a silent success.
  EXPECT_FALSE(root->remove("a/b/c/报告.txt"));
  EXPECT_FALSE(root->remove("a/b")) << "a directory is not removed";
}

// Reaching the limit is not an error: with five files and a limit of 3 the call succeeds with
// three entries. Which three is left open, as directory order is not fixed.
TEST_F(ConfinedRootTest, ListingStopsAtTheLimit) {
  for (int i = 0; i < 5; ++i) writeText(granted() / ("f" + std::to_string(i)), "x");
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  auto some = root->list(".", 3);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 3u);
  auto all = root->list(".", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(ConfinedRootTest, EveryWayOutIsRefused) {
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  // x has to exist, or paths such as "x/../.." could fail merely because their first component is
  // missing.
  fs::create_directories(granted() / "x");
  const std::string outsideAbsolute = (outside() / "canary.txt").generic_string();
  const std::string escapes[] = {
      "..",
      "../outside/canary.txt",
      "x/../../outside/canary.txt",
      "./..",
      "x/../..",
      outsideAbsolute,
      "/etc/passwd",
      "C:/Windows/win.ini",
      "C:canary.txt",
      "",
      "x//canary.txt",
      "x\\..\\..\\outside\\canary.txt",
  };
  for (const auto& p : escapes) {
    SCOPED_TRACE("path \"" + p + "\"");
    // On Linux the drive and backslash forms are ordinary names. They fail here because nothing of
    // that name exists in the root, not because of their form.
    EXPECT_FALSE(root->openRead(p));
    EXPECT_FALSE(root->list(p, 10));
    // A new name beside the canary, unless the path ends in ".." itself.
    auto created = root->createExclusive(p.empty() || p.ends_with("..") ? p : p + ".new");
#ifdef _WIN32
    EXPECT_FALSE(created);
#else
    // Drive letters and backslashes are plain characters on Linux: such a
    // name is created, but inside the root.
    if (created) created->close();
#endif
#ifdef _WIN32
    EXPECT_FALSE(root->makeDirectories(p + "/d"));
#else
    // On Linux only paths that really climb or start at "/" must fail. "C:canary.txt" would be a
    // valid directory name, and the backslash path is one single name although it contains "..",
    // so both are left out.
    if (p.find('\\') == std::string::npos &&
        (p.find("..") != std::string::npos || p.starts_with('/'))) {
      EXPECT_FALSE(root->makeDirectories(p + "/d"));
    }
#endif
  }
  // examine refuses ".." even where the path would come back to the root, as "x/.." does. For
  // openRead below, either a refusal or the root itself is accepted.
  EXPECT_FALSE(root->examine(".."));
  EXPECT_FALSE(root->examine("x/.."));
  // "x/.." would be the root itself, never beyond it.
  if (auto self = root->openRead("x/..")) {
    // Compares the identity of the opened object, since the path text would not show where the
    // open ended up.
    EXPECT_TRUE(self->info()->identity == root->info()->identity);
  }
  expectOutsideUntouched();
  // Looked for by name because expectOutsideUntouched checks only the canary itself.
  EXPECT_FALSE(fs::exists(outside() / "canary.txt.new"));
}

TEST_F(ConfinedRootTest, StreamNamesNeverReachAnotherStream) {
  writeText(granted() / "f.txt", "main");
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  for (const char* p : {"f.txt:hidden", "f.txt::$DATA", "f.txt:hidden:$DATA"}) {
    SCOPED_TRACE(p);
    auto created = root->createExclusive(p);
#ifdef _WIN32
    // ":" never reaches the file system: no alternate stream is written.
    EXPECT_FALSE(created);
    // "f.txt::$DATA" is the telling case: on Windows it names the file's own main stream, so it
    // would open if the name were passed through.
    EXPECT_FALSE(root->openRead(p));
#else
    // On Linux ":" is an ordinary character: a file of that very name.
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_TRUE(created->writeAll("other"));
    created->close();
    EXPECT_TRUE(fs::exists(granted() / p));
#endif
  }
  EXPECT_EQ(readAll(granted() / "f.txt"), "main");
#ifdef _WIN32
  // Nothing hides behind the file either.
  EXPECT_FALSE(fs::exists(granted().wstring() + L"\\f.txt:hidden"));
#endif
}

TEST_F(ConfinedRootTest, ReservedDeviceNamesAreFilesInTheRootOrNothing) {
  // The path rules refuse them on every system...
  for (const char* p : {"con", "NUL.txt", "com1", "x/aux.log", "LPT9"}) {
    // The names cover small letters, an extension and a deeper component: "NUL.txt" and
    // "x/aux.log" are refused just like "con".
    auto checked = files::relativePath(p, false);
    ASSERT_FALSE(checked) << p;
    EXPECT_EQ(checked.error().message(), "reserved_path");
  }
  // ...and the root itself never opens a device for them: Win32's device
  // names mean nothing to the handle-relative opens below a root.
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  for (const char* p : {"CON", "nul", "COM1.txt", "aux"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(root->openRead(p)) << "nothing of that name exists in the root";
    // Either outcome is allowed: a refusal, or a regular file with that name. A created file must
    // give back what was written, which the null device would not do.
    auto created = root->createExclusive(p);
    if (!created) continue;
    auto info = created->info();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->type, FileType::regular) << "a device was opened";
    ASSERT_TRUE(created->writeAll("data"));
    created->close();
    auto again = root->openRead(p);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(readAll(*again), "data");
    again->close();
    // Removed through the root, because an ordinary Win32 path ending in such a name may mean the
    // device instead of the file.
    EXPECT_TRUE(root->remove(p));
  }
}

TEST_F(ConfinedRootTest, TheRootFollowsItsDirectoryWhenItMoves) {
  writeText(granted() / "f.txt", "moved");
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  auto before = root->info();
  ASSERT_TRUE(before);
  std::error_code ec;
  fs::rename(granted(), dir_.path() / "renamed", ec);
  if (ec && test::underWine())
    GTEST_SKIP() << "Wine refuses to rename a directory that a handle holds open (" << ec.message()
                 << "); Windows allows it when the handle shares delete";
  ASSERT_FALSE(ec) << ec.message();
  // A new directory takes the old path and holds a file of the same name. A root that went back to
  // its path would read "impostor"; one that holds on to the directory it opened reads "moved".
  fs::create_directories(granted());
  writeText(granted() / "f.txt", "impostor");
  auto file = root->openRead("f.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(readAll(*file), "moved");
  EXPECT_TRUE(root->info()->identity == before->identity);
}

// Each round swaps one component for a link, tries every operation and puts the component back.
// The outside mirrors a/b/f.txt, so a followed link would find a real file and a refusal cannot be
// mistaken for a missing target.
TEST_F(ConfinedRootTest, ALinkAnywhereOnThePathIsRefused) {
  fs::create_directories(granted() / "a/b");
  writeText(granted() / "a/b/f.txt", "inside");
  fs::create_directories(outside() / "a/b");
  writeText(outside() / "a/b/f.txt", "secret");
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  const std::string components[] = {"a", "a/b", "a/b/f.txt"};
  for (const auto& comp : components) {
    SCOPED_TRACE(comp);
    // The component is swapped for a link after the root was opened and
    // (for the path checks) after it was looked at.
    EXPECT_TRUE(files::noLinks(*root, "a/b/f.txt", false));
    fs::path real = granted() / comp;
    // For "a/b" the real directory becomes granted/a/b-moved, and granted/a/b becomes a link to
    // outside/a/b.
    fs::path moved = granted() / (comp + "-moved");
    fs::rename(real, moved);
    bool directory = comp != "a/b/f.txt";
    // The real component goes back before the skip, which leaves the test at once.
    if (auto why = makeSymlink(outside() / comp, real, directory); !why.empty()) {
      fs::rename(moved, real);
      GTEST_SKIP() << why;
    }
    auto checked = files::noLinks(*root, "a/b/f.txt", false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "links_not_allowed");

    auto read = root->openRead("a/b/f.txt");
    if (read) {
      EXPECT_NE(readAll(*read), "secret");
    }
    EXPECT_FALSE(read) << "opened through a link";
    // With a linked directory this tries a new name beyond the link. With the linked file it tries
    // the link's own name, which must count as taken.
    EXPECT_FALSE(root->createExclusive(directory ? "a/b/new.txt" : "a/b/f.txt"));
    if (directory) {
      EXPECT_FALSE(root->makeDirectories("a/b/d"));
      EXPECT_FALSE(root->list("a/b", 10));
    }
    // examine describes the link itself: had it followed the link, the type would be that of the
    // target outside.
    auto examined = root->examine(comp);
    ASSERT_TRUE(examined);
    ASSERT_TRUE(*examined);
    EXPECT_TRUE((*examined)->type == FileType::symlink || (*examined)->reparsePoint);
    // Removing through a linked directory fails; a linked file is removed
    // itself, never what it points to.
    EXPECT_EQ(root->remove("a/b/f.txt").has_value(), !directory);

    EXPECT_EQ(readAll(outside() / "a/b/f.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside() / "a/b/new.txt"));
    EXPECT_FALSE(fs::exists(outside() / "a/b/d"));
    std::error_code ec;
    // The link has to go before the real component can take its name back for the next round. In
    // the last round the root has already removed it, and removing a missing file is no error
    // here.
    fs::remove(real, ec);
    fs::rename(moved, real);
  }
}

TEST_F(ConfinedRootTest, ADanglingLinkIsStillALink) {
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  if (auto why = makeSymlink(outside() / "nothing", granted() / "dangling.txt", false);
      !why.empty())
    GTEST_SKIP() << why;
  EXPECT_EQ(files::noLinks(*root, "dangling.txt", true).error().message(), "links_not_allowed");
  // A create that followed the link would make the missing target, which is why its absence
  // outside is checked next.
  EXPECT_FALSE(root->createExclusive("dangling.txt"));
  EXPECT_FALSE(fs::exists(outside() / "nothing"));
  EXPECT_TRUE(root->remove("dangling.txt")) << "the link itself is removed, not followed";
}

#ifdef _WIN32
// The target directory exists and holds f.txt, so the failures below come from the junction and
// not from a missing file.
TEST_F(ConfinedRootTest, AJunctionIsRefusedLikeALink) {
  fs::create_directories(outside() / "d");
  writeText(outside() / "d/f.txt", "secret");
  if (auto why = makeJunction(outside() / "d", granted() / "j"); !why.empty()) GTEST_SKIP() << why;
  auto root = ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  auto examined = root->examine("j");
  ASSERT_TRUE(examined && *examined);
  EXPECT_TRUE((*examined)->reparsePoint);
  EXPECT_EQ(files::noLinks(*root, "j/f.txt", false).error().message(), "links_not_allowed");
  EXPECT_FALSE(root->openRead("j/f.txt"));
  EXPECT_FALSE(root->createExclusive("j/new.txt"));
  EXPECT_FALSE(root->list("j", 10));
  EXPECT_FALSE(fs::exists(outside() / "d/new.txt"));
  // The junction is still listed, described by its own reparse flag, so a caller can recognise it
  // without entering it.
  auto entries = root->list(".", 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE((*entries)[0].info);
  EXPECT_TRUE((*entries)[0].info->reparsePoint);
}
#endif

TEST(FileIdentityTest, NamesTheObjectNotThePath) {
  test::TempDir dir;
  writeText(dir.path() / "a", "1");
  writeText(dir.path() / "b", "2");
  auto a = fileIdentity(dir.path() / "a");
  auto b = fileIdentity(dir.path() / "b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  // A rename keeps the object: the identity taken at "a" must match the one found at "c", while
  // the old path no longer has any.
  fs::rename(dir.path() / "a", dir.path() / "c");
  auto c = fileIdentity(dir.path() / "c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(*a == *c);
  EXPECT_FALSE(fileIdentity(dir.path() / "a"));
}

}  // namespace
}  // namespace kestrune::platform
