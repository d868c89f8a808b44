// The whole-path operations that records and journals use, with the errno
// values their callers tell apart, on either system.
#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using test::readAll;

// googletest builds a new fixture object for each test, so every test gets its own directory and
// names such as r.json can be used again without meeting another test's files.
class FileOps : public ::testing::Test {
 protected:
  fs::path at(const char* name) const { return dir_.path() / name; }
  // The stream is a temporary, so the file is closed before write() returns and the code under
  // test sees all of it. Binary mode keeps Windows from lengthening line ends.
  void write(const char* name, const std::string& text) {
    std::ofstream(at(name), std::ios::binary) << text;
  }
  test::TempDir dir_;
};

TEST_F(FileOps, CreateNewWritesOnceAndNeverOverAName) {
  // Starts at a value that is not success, so the check for 0 also proves that the call sets err.
  int err = -1;
  File file = createNewFile(at("r.json"), 0600, err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(file.writeAll("record"));
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());
  EXPECT_EQ(readAll(at("r.json")), "record");

  File again = createNewFile(at("r.json"), 0600, err);
  EXPECT_EQ(err, EEXIST);
  EXPECT_FALSE(again.isOpen());
  EXPECT_EQ(readAll(at("r.json")), "record");
  // A missing parent directory must not look like a taken name: callers tell ENOENT from EEXIST.
  createNewFile(at("missing dir") / "r.json", 0600, err);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(FileOps, OpenRegularReadsFilesOnly) {
  write("r.json", "content");
  int err = -1;
  File file = openRegularFile(at("r.json"), err);
  ASSERT_EQ(err, 0);
  char buf[32];
  auto n = file.read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // read() fills buf without a terminating null, so the string is built from the returned count,
  // here 7.
  EXPECT_EQ(std::string(buf, *n), "content");

  openRegularFile(at("missing"), err);
  EXPECT_EQ(err, ENOENT);
  fs::create_directory(at("dir"));
  File dir = openRegularFile(at("dir"), err);
  // The test asks only for some error and a closed File here, not for one particular errno value.
  EXPECT_NE(err, 0);
  EXPECT_FALSE(dir.isOpen());
}

TEST_F(FileOps, ReplaceLinkAndRenameWithoutReplacing) {
  write("old", "old");
  write("new", "new");
  // The source comes first and the target second; the source name is gone afterwards.
  EXPECT_EQ(replaceFile(at("new"), at("old")), 0);
  EXPECT_EQ(readAll(at("old")), "new");
  EXPECT_FALSE(fs::exists(at("new")));
  EXPECT_EQ(replaceFile(at("gone"), at("old")), ENOENT);

  write("temp", "temp");
  // Unlike replaceFile(), linking must refuse a name that exists and leave its content alone.
  EXPECT_EQ(linkFile(at("temp"), at("old")), EEXIST);
  EXPECT_EQ(readAll(at("old")), "new");
  int linked = linkFile(at("temp"), at("second"));
  if (linked == 0) {
    EXPECT_EQ(readAll(at("second")), "temp");
    int err = -1;
    auto info = examinePath(at("temp"), false, err);
    ASSERT_TRUE(info);
    // "temp" and "second" now name one file, hence two links.
    EXPECT_EQ(info->links, 2u);
  } else {
    // Only a file system without hard links may refuse.
    EXPECT_TRUE(linked == EPERM || linked == EOPNOTSUPP || linked == ENOSYS) << linked;
  }

  // "temp" still exists whether or not the link could be made. The refusal must leave it in place,
  // because the next call renames it to "third".
  EXPECT_EQ(renameNoReplace(at("temp"), at("old")), EEXIST);
  EXPECT_EQ(readAll(at("old")), "new");
  EXPECT_EQ(renameNoReplace(at("temp"), at("third")), 0);
  EXPECT_EQ(readAll(at("third")), "temp");

  EXPECT_EQ(removeFile(at("third")), 0);
  EXPECT_EQ(removeFile(at("third")), ENOENT);
  EXPECT_FALSE(fs::exists(at("third")));
}

TEST_F(FileOps, SyncDirectory) {
  write("r.json", "x");
  EXPECT_EQ(syncDirectory(dir_.path()), 0);
  EXPECT_EQ(syncDirectory(at("missing")), ENOENT);
}

TEST_F(FileOps, ExaminePath) {
  write("r.json", "12345");
  fs::create_directory(at("dir"));
  int err = -1;
  auto file = examinePath(at("r.json"), false, err);
  ASSERT_TRUE(file);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(file->type, FileType::regular);
  EXPECT_EQ(file->size, 5);
  EXPECT_GT(file->modifiedNanos, 0);
  EXPECT_NE(file->mode, 0u);
  auto dir = examinePath(at("dir"), true, err);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->type, FileType::directory);
  EXPECT_NE(dir->mode, file->mode);
  auto missing = examinePath(at("missing"), false, err);
  EXPECT_FALSE(missing);
  EXPECT_EQ(err, ENOENT);

  std::error_code ec;
  // The error_code overload reports failure without throwing, so an account that may not create
  // links skips only the checks below.
  fs::create_symlink(at("r.json"), at("link"), ec);
  if (ec) {
    if (test::underWine())
      GTEST_SKIP() << "Wine cannot create symbolic links (" << ec.message() << ")";
    GTEST_SKIP() << "this account may not create symbolic links (" << ec.message() << ")";
  }
  // With false the link itself is examined; with true its target is, which gives the 5 bytes of
  // r.json.
  auto link = examinePath(at("link"), false, err);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->type == FileType::symlink);
  auto followed = examinePath(at("link"), true, err);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, FileType::regular);
  EXPECT_EQ(followed->size, 5);
}

}  // namespace
}  // namespace kestrune::platform
