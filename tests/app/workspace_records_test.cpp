// Workspace record files and the default workspace directory, without an App.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/workspace_records.h"
#include "base/file_io.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::app;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoot = "https://kestrune.example";

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string contents(const fs::path& p) {
  auto bytes = readFile(p);
  return bytes ? *bytes : "<unreadable>";
}

// Names the candidate folders get; nothing else may appear beside them.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(WorkspaceRecords, FileIsNamedByTheDigestOfRootZeroByteAndDecimalUserID) {
  test::TempDir data;
  // sha256 of "https://kestrune.example", a zero byte, "42" (and "-7").
  EXPECT_EQ(workspaceSettingsPath(data.path(), kRoot, 42),
            data.path() / "workspaces" /
                "09e92d137b878401bdb6b76ec353570394424d71c780e0786ca776db4b2a0b75.json");
  EXPECT_EQ(workspaceSettingsPath(data.path(), kRoot, -7).filename(),
            "d231238951f07a3deb175871d02fe14c370e8128cfd97c6d3237c705ba67d48a.json");
  EXPECT_NE(workspaceSettingsPath(data.path(), kRoot, 4),
            workspaceSettingsPath(data.path(), kRoot, 42));
  EXPECT_NE(workspaceSettingsPath(data.path(), "https://other.example", 42),
            workspaceSettingsPath(data.path(), kRoot, 42));
}

TEST(WorkspaceRecords, SaveWritesBothMembersWithOwnerOnlyModes) {
  test::TempDir data;
  ASSERT_TRUE(saveWorkspace(data.path(), kRoot, 42, "/home/e/work"));
  fs::path file = workspaceSettingsPath(data.path(), kRoot, 42);
  EXPECT_EQ(contents(file), R"({"path":"/home/e/work","runtime_authorized":true})");
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readWorkspace(data.path(), kRoot, 42), "/home/e/work");
  EXPECT_TRUE(workspaceRuntimeAuthorized(data.path(), kRoot, 42));

  // Cleared: the path is empty and local tasks are no longer authorised.
  ASSERT_TRUE(saveWorkspace(data.path(), kRoot, 42, ""));
  EXPECT_EQ(contents(file), R"({"path":"","runtime_authorized":false})");
  EXPECT_EQ(readWorkspace(data.path(), kRoot, 42), "");
  EXPECT_FALSE(workspaceRuntimeAuthorized(data.path(), kRoot, 42));
  // No temporary file is left beside the record.
  EXPECT_EQ(entries(file.parent_path()).size(), 1u);
}

TEST(WorkspaceRecords, MalformedOrUnreadableRecordsReadAsEmptyAndNotAuthorised) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string path;
    bool authorised;
  };
  const Case cases[] = {
      {"empty file", "", "", false},
      {"not JSON", "{\"path\":", "", false},
      {"an array", "[\"/w\"]", "", false},
      {"path of another type", R"({"path":7,"runtime_authorized":true})", "", false},
      {"authorisation of another type", R"({"path":"/w","runtime_authorized":"yes"})", "", false},
      {"authorisation missing", R"({"path":"/w"})", "", false},
      {"trailing text", R"({"path":"/w","runtime_authorized":true} x)", "", false},
      {"far too large", std::string(100 * 1024, ' ') + R"({"path":"/w"})", "", false},
      {"well formed", R"({"path":"/w","runtime_authorized":true})", "/w", true},
  };
  for (const auto& c : cases) {
    test::TempDir data;
    fs::path file = workspaceSettingsPath(data.path(), kRoot, 1);
    ASSERT_TRUE(makeDirs(file.parent_path()));
    ASSERT_TRUE(writeFileAtomic(file, c.bytes));
    EXPECT_EQ(readWorkspace(data.path(), kRoot, 1), c.path) << c.name;
    EXPECT_EQ(workspaceRuntimeAuthorized(data.path(), kRoot, 1), c.authorised) << c.name;
  }
  test::TempDir data;
  EXPECT_EQ(readWorkspace(data.path(), kRoot, 1), "") << "no file";
  EXPECT_FALSE(workspaceRuntimeAuthorized(data.path(), kRoot, 1)) << "no file";
}

TEST(WorkspaceRecords, SaveFailsWhenTheRecordFolderCannotBeMade) {
  test::TempDir data;
  ASSERT_TRUE(writeFileAtomic(data.path() / "workspaces", "a file where the folder belongs"));
  EXPECT_FALSE(saveWorkspace(data.path(), kRoot, 1, "/w"));
}

TEST(DefaultWorkspace, TakesTheHomeCandidateOnThisPlatformWithOwnerOnlyFolders) {
  test::TempDir exe, home;
  auto dir = createDefaultWorkspace(exe.path(), home.path(), "linux", "0123456789ab");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path() / "kestrune Workspace" / "0123456789ab");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(modeOf(home.path() / "kestrune Workspace"), 0700u);
  EXPECT_EQ(modeOf(*dir), 0700u);
  // The write check leaves nothing behind, and nothing lands beside the executable.
  EXPECT_TRUE(entries(*dir).empty());
  EXPECT_TRUE(entries(exe.path()).empty());
}

TEST(DefaultWorkspace, WindowsTriesBesideTheExecutableFirst) {
  test::TempDir exe, home;
  auto dir = createDefaultWorkspace(exe.path(), home.path(), "windows", "abcdef012345");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe.path() / "Workspace" / "abcdef012345");
  EXPECT_TRUE(entries(home.path()).empty());

  // An executable folder that cannot hold the workspace falls through to home.
  test::TempDir blocked;
  ASSERT_TRUE(writeFileAtomic(blocked.path() / "Workspace", "not a folder"));
  dir = createDefaultWorkspace(blocked.path(), home.path(), "windows", "abcdef012345");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.path() / "kestrune Workspace" / "abcdef012345");
}

TEST(DefaultWorkspace, RefusesACandidateThatExistsButTakesNoFiles) {
  test::TempDir home;
  // The folder is there (a link to /proc, where no file can be created, not
  // even by root), so only the write check can tell that it is unusable.
  ASSERT_TRUE(makeDirs(home.path() / "kestrune Workspace"));
  fs::create_directory_symlink("/proc", home.path() / "kestrune Workspace" / "0123456789ab");
  auto dir = createDefaultWorkspace("/nonexistent", home.path(), "linux", "0123456789ab");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "directory_unavailable");

  // Without a known home directory there is no candidate on this platform.
  dir = createDefaultWorkspace(home.path(), "", "linux", "0123456789ab");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "directory_unavailable");
}

TEST(SavedOrDefaultWorkspace, CreatesTheDefaultOnceAndRecordsItAuthorised) {
  test::TempDir data, home;
  WorkspacePlaces places{"/nonexistent", home.path(), "linux"};
  auto first = savedOrDefaultWorkspace(data.path(), kRoot, 42, places);
  ASSERT_FALSE(first.error) << first.error->message();
  // The suffix is the first twelve characters of the record's name.
  EXPECT_EQ(first.path, (home.path() / "kestrune Workspace" / "09e92d137b87").string());
  EXPECT_EQ(readWorkspace(data.path(), kRoot, 42), first.path);
  EXPECT_TRUE(workspaceRuntimeAuthorized(data.path(), kRoot, 42));

  // The record now exists: the same path comes back and no folder is made,
  // even when the employee removed the folder meanwhile.
  fs::remove(first.path);
  auto second = savedOrDefaultWorkspace(data.path(), kRoot, 42, places);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.path, first.path);
  EXPECT_FALSE(fs::exists(first.path));

  // Another employee of the same server gets a folder of their own.
  auto other = savedOrDefaultWorkspace(data.path(), kRoot, 43, places);
  ASSERT_FALSE(other.error);
  EXPECT_NE(other.path, first.path);
}

TEST(SavedOrDefaultWorkspace, AClearedRecordStaysClearedWithoutANewFolder) {
  test::TempDir data, home;
  ASSERT_TRUE(saveWorkspace(data.path(), kRoot, 42, ""));
  auto saved =
      savedOrDefaultWorkspace(data.path(), kRoot, 42, {"/nonexistent", home.path(), "linux"});
  EXPECT_FALSE(saved.error);
  EXPECT_EQ(saved.path, "");
  EXPECT_TRUE(entries(home.path()).empty());
}

TEST(SavedOrDefaultWorkspace, FailuresAreNamed) {
  test::TempDir data, home;
  // No usable folder.
  auto saved = savedOrDefaultWorkspace(data.path(), kRoot, 1, {"/nonexistent", "", "linux"});
  ASSERT_TRUE(saved.error);
  EXPECT_EQ(saved.error->message(), "directory_unavailable");
  EXPECT_EQ(saved.path, "");

  // A folder, but the record cannot be written.
  ASSERT_TRUE(writeFileAtomic(data.path() / "workspaces", "a file where the folder belongs"));
  saved = savedOrDefaultWorkspace(data.path(), kRoot, 1, {"/nonexistent", home.path(), "linux"});
  ASSERT_TRUE(saved.error);
  EXPECT_EQ(saved.error->message(), "save_failed");

  // A record that cannot be examined is reported, never replaced by a default.
  test::TempDir data2, home2;
  fs::path file = workspaceSettingsPath(data2.path(), kRoot, 1);
  ASSERT_TRUE(makeDirs(file.parent_path()));
  fs::create_symlink(file.filename(), file);  // a link to itself
  saved = savedOrDefaultWorkspace(data2.path(), kRoot, 1, {"/nonexistent", home2.path(), "linux"});
  ASSERT_TRUE(saved.error);
  EXPECT_NE(saved.error->message().find("symbolic links"), std::string::npos)
      << saved.error->message();
  EXPECT_EQ(saved.path, "");
  EXPECT_TRUE(entries(home2.path()).empty());
  EXPECT_TRUE(fs::is_symlink(file));
}
