/*
 * Checks how an unpacked runtime folder is accepted, and how that acceptance is remembered. The
 * full check compares a folder with its manifest, and these tests build a good root with makeRoot,
 * spoil one thing and compare the exact error text. The start-up stamp is a cheaper fingerprint of
 * a few files, and the record ties an archive's stamp to the root checked for it. A later lookup
 * returns that root while archive, record and start-up files still agree, and an empty path
 * otherwise. The record tests therefore take the archive stamp first, save the record, then alter
 * one part.
 */
#include "runtime/tool_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "runtime/file_stat.h"
#include "runtime/runtime_tree.h"
#include "test_support/temp_dir.h"

namespace kestrune::runtime {
namespace {

namespace fs = std::filesystem;
using test::makeRoot;
using test::readManifest;
using test::writeManifest;
using test::writeText;

// Folds the result into one string, "ok" or the error message, so the tables below can compare
// success and failure in the same way.
std::string validationError(const fs::path& root, int workers = 4) {
  auto r = validateCompanyRuntimeWorkers(root, workers);
  return r ? std::string("ok") : r.error().message();
}

// A key that is just "." or ".." passes, while the same parts inside a longer path, as in "a/.."
// or "../a", are refused. The manifest table below shows what becomes of a lone "..": it matches
// no file and ends as a listed file that is missing.
TEST(ManifestKeys, CanonicalRelativeSlashPathsOnly) {
  struct Case {
    const char* key;
    bool valid;
  } cases[] = {
      {"launch.py", true},       {"a/b/c.txt", true},  {"..", true},        {".", true},
      {"", false},               {"./a", false},       {"a/", false},       {"a//b", false},
      {"a/./b", false},          {"a/../b", false},    {"../a", false},     {"a\\b", false},
      {"/etc/passwd", false},    {"C:/x", false},      {"//share/x", false}, {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validManifestKey(c.key), c.valid) << c.key;
}

TEST(RequiredFiles, ComposedForThisPlatform) {
  auto req = companyRuntimeRequired();
  // The list has a fixed order and size, and the positions below rely on it: the launcher comes
  // first, the interpreter last. Adding a required file shifts the indexes that follow it.
  ASSERT_EQ(req.size(), 15u);
  EXPECT_EQ(req.front(), "launch.py");
  EXPECT_EQ(req[2], std::string("tools/ffmpeg") + kToolSuffix);
  EXPECT_EQ(req[10], "packages/kest_harness/__init__.py");
  EXPECT_EQ(req[13], "packages/kest_gateway/__init__.py");
  EXPECT_EQ(req.back(), kInterpreterPath);
}

TEST(FullCheck, AcceptsACompleteRootWithAnEmptyExtraFolderAndReadOnlyFiles) {
  kestrune::test::TempDir dir;
  makeRoot(dir.path(), {{"packages/app/data.bin", std::string(300000, 'd')}});
  // Folders are not listed in a manifest, so one without files must not count as an unlisted
  // entry.
  fs::create_directories(dir.path() / "empty/inner");
  ::chmod((dir.path() / "packages/app/data.bin").c_str(), 0444);
  EXPECT_EQ(validationError(dir.path()), "ok");
  // A single worker has to reach the same verdict as the default four.
  EXPECT_EQ(validationError(dir.path(), 1), "ok");
}

TEST(FullCheck, ManifestProblems) {
  const std::string launch = "launch.py";
  struct Case {
    const char* name;
    // Alters the parsed manifest in memory. The loop below writes it back, so the files on disk
    // stay as makeRoot left them and the manifest is the sole cause of the error.
    std::function<void(json::object&)> edit;
    std::string want;
  } cases[] = {
      {"lists itself",
       [](json::object& m) { m["files"].as_object()[kManifestName] = std::string(64, '0'); },
       kListedFileMissing},
      {"backslash key",
       [](json::object& m) { m["files"].as_object()["packages\\x.py"] = std::string(64, '0'); },
       kManifestBadPath},
      {"dot slash key",
       [](json::object& m) { m["files"].as_object()["./launch2.py"] = std::string(64, '0'); },
       kManifestBadPath},
      {"trailing slash",
       [](json::object& m) { m["files"].as_object()["packages/"] = std::string(64, '0'); },
       kManifestBadPath},
      {"dot dot key passes the rules but matches nothing",
       [](json::object& m) { m["files"].as_object()[".."] = std::string(64, '0'); },
       kListedFileMissing},
      {"upper-case digest",
       [](json::object& m) {
         // The same digest in capitals counts as a mismatch, so manifest digests are compared
         // letter for letter. The digest in a tool record is treated differently, as a later test
         // shows.
         auto& d = m["files"].as_object()["launch.py"].as_string();
         std::string up(d.c_str());
         std::transform(up.begin(), up.end(), up.begin(), ::toupper);
         d = up;
       },
       std::string(kDigestMismatchPrefix) + "launch.py" + kDigestMismatchSuffix},
      {"required file not listed",
       [](json::object& m) { m["files"].as_object().erase("packages/pandas/__init__.py"); },
       std::string(kRequiredMissing) + "packages/pandas/__init__.py"},
      {"wrong platform", [](json::object& m) { m["platform"] = "darwin"; }, kManifestMismatch},
      {"wrong arch", [](json::object& m) { m["arch"] = "arm64"; }, kManifestMismatch},
      {"wrong protocol", [](json::object& m) { m["protocol_version"] = 2; }, kManifestMismatch},
      {"protocol as text", [](json::object& m) { m["protocol_version"] = "1"; },
       kManifestMismatch},
      {"no files", [](json::object& m) { m["files"] = json::object(); }, kManifestMismatch},
      {"files not strings", [](json::object& m) { m["files"].as_object()["launch.py"] = 1; },
       kManifestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new root, so one edit cannot hide or cause the error of the next.
    kestrune::test::TempDir dir;
    makeRoot(dir.path());
    auto m = readManifest(dir.path());
    c.edit(m);
    writeManifest(dir.path(), m);
    EXPECT_EQ(validationError(dir.path()), c.want);
  }
}

TEST(FullCheck, ManifestMissingOrNotJson) {
  kestrune::test::TempDir dir;
  makeRoot(dir.path());
  // A manifest that is present but cannot be parsed reports a mismatch, and an absent one has an
  // error of its own. The broken text is tested first because the second half removes the file.
  writeText(dir.path() / kManifestName, "{not json");
  EXPECT_EQ(validationError(dir.path()), kManifestMismatch);
  fs::remove(dir.path() / kManifestName);
  EXPECT_EQ(validationError(dir.path()), kManifestMissing);
}

TEST(FullCheck, DiskProblems) {
  struct Case {
    const char* name;
    // These edits change the tree itself. Where a case needs a manifest that agrees with the
    // change, the edit rewrites that too.
    std::function<void(const fs::path&)> edit;
    std::string want;
  } cases[] = {
      {"extra file", [](const fs::path& r) { writeText(r / "packages/zzz.py", "x"); },
       std::string(kUnlistedFile) + "packages/zzz.py"},
      {"link to a file",
       [](const fs::path& r) { fs::create_symlink(r / "launch.py", r / "packages/link.py"); },
       kSymlinkRefused},
      {"link to a folder",
       [](const fs::path& r) { fs::create_directory_symlink(r / "packages", r / "alias"); },
       kSymlinkRefused},
      {"special file",
       [](const fs::path& r) {
         // Listed with any digest: the kind is refused before it is read.
         auto m = readManifest(r);
         m["files"].as_object()["runtime/pipe"] = std::string(64, '0');
         writeManifest(r, m);
         ::mkfifo((r / "runtime/pipe").c_str(), 0600);
       },
       std::string(kUnreadableFile) + "runtime/pipe"},
      {"changed content", [](const fs::path& r) { writeText(r / "packages/docx/__init__.py", "y"); },
       std::string(kDigestMismatchPrefix) + "packages/docx/__init__.py" + kDigestMismatchSuffix},
      {"listed file missing", [](const fs::path& r) { fs::remove(r / "packages/pptx/__init__.py"); },
       kListedFileMissing},
      {"interpreter too small",
       [](const fs::path& r) {
         writeText(r / kInterpreterPath, "tiny");
         auto m = readManifest(r);
         // The new digest makes the four-byte interpreter match its manifest entry, so the digest
         // comparison passes and the size is what gets it refused.
         m["files"].as_object()[kInterpreterPath] = *sha256FileHex(r / kInterpreterPath);
         writeManifest(r, m);
       },
       kNoInterpreter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::test::TempDir dir;
    makeRoot(dir.path());
    c.edit(dir.path());
    EXPECT_EQ(validationError(dir.path()), c.want);
  }
}

// When two files are bad, the check must return one whole message about either of them, never a
// mixture or a list. Which worker fails first depends on scheduling, so both names are accepted.
TEST(FullCheck, TwoFailingWorkersReportExactlyOneError) {
  kestrune::test::TempDir dir;
  std::map<std::string, std::string> extra;
  // The names run from data/f1000 to data/f1199. Starting at 1000 keeps them equally long, and 200
  // files give both workers something to do.
  for (int i = 0; i < 200; ++i) extra["data/f" + std::to_string(1000 + i)] = std::string(5000, 'a');
  makeRoot(dir.path(), extra);
  writeText(dir.path() / "data/f1000", "changed");
  writeText(dir.path() / "data/f1001", "changed");
  // Repeating the check gives the threads several chances to finish in a different order.
  for (int round = 0; round < 5; ++round) {
    auto got = validationError(dir.path(), 2);
    EXPECT_TRUE(got == std::string(kDigestMismatchPrefix) + "data/f1000" + kDigestMismatchSuffix ||
                got == std::string(kDigestMismatchPrefix) + "data/f1001" + kDigestMismatchSuffix)
        << got;
  }
}

// Moves a file's times into the past. The first entry given to utimes is the access time and the
// second the modification time, and both get now minus secondsAgo.
void touch(const fs::path& p, long secondsAgo) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= secondsAgo;
  tv[1] = tv[0];
  ::utimes(p.c_str(), tv);
}

TEST(StartupStamp, ChangesWithStartupFilesOnly) {
  kestrune::test::TempDir dir;
  makeRoot(dir.path(), {{"packages/other/mod.py", "a"}});
  // This first stamp is the reference. Each later step changes one more property, so a difference
  // can be pinned on that step.
  auto base = companyStartupStamp(dir.path());
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->size(), 64u);

  // Size, content and modification time all change here, yet the stamp must stay the same because
  // this file is not among the start-up files.
  writeText(dir.path() / "packages/other/mod.py", "changed but not a start-up file");
  EXPECT_EQ(*companyStartupStamp(dir.path()), *base);

  // Going back 100 seconds makes the new time differ from that of the freshly written file,
  // however coarse the file system's clock is.
  touch(dir.path() / "launch.py", 100);
  auto touched = companyStartupStamp(dir.path());
  EXPECT_NE(*touched, *base);

  ::chmod((dir.path() / "launch.py").c_str(), 0600);
  auto moded = companyStartupStamp(dir.path());
  // Compared with the stamp taken after the touch, not with the first one, so the change of mode
  // alone has to account for the difference.
  EXPECT_NE(*moded, *touched);

  // A start-up file of the wrong kind is named.
  fs::remove(dir.path() / "tools/ffmpeg");
  // The name still exists but is now a folder, so a test for mere existence would not notice.
  fs::create_directory(dir.path() / "tools/ffmpeg");
  auto wrong = companyStartupStamp(dir.path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), std::string(kStartupEntryWrong) + "tools/ffmpeg");
}

// Sets up an archive, its stamp and a checked root that fit together, as the record functions
// expect them. A test then breaks one of these links.
class ToolRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    archive = dir.path() / "pkg.zip";
    writeText(archive, "pretend archive");
    // Hashes the same text that was written to the archive, so this is the digest of the file
    // without reading it back.
    digest = sha256Hex("pretend archive");
    // The folder is named after the archive's digest. A lookup has to arrive at exactly this path
    // from the home folder and the digest in the record.
    root = home / "company-runtime" / "tools" / digest;
    makeRoot(root);
    // The stamp describes the archive as it is now. A test that rewrites the archive afterwards
    // holds an outdated stamp on purpose.
    stamp = *companyArchiveStamp(archive);
  }
  // Uses the path inside the stamp, not the archive member, because the stamp holds the path in
  // its cleaned form.
  fs::path recordPath() const { return companyCheckPath(home, stamp.path); }

  kestrune::test::TempDir dir;
  fs::path home, archive, root;
  std::string digest;
  CompanyToolStamp stamp;
};

TEST_F(ToolRecord, RecordedRootIsTrustedUntilItsStampsChange) {
  // With no record yet the lookup gives an empty path, which stands for "run the full check".
  EXPECT_EQ(cachedCompanyRuntime(home, stamp), fs::path());
  recordCompanyRuntime(home, stamp, digest, root);
  EXPECT_EQ(cachedCompanyRuntime(home, stamp), root);
  // Only the record is left in its folder: no temporary names.
  EXPECT_EQ(std::distance(fs::directory_iterator(recordPath().parent_path()),
                          fs::directory_iterator()),
            1);
  auto text = *readFile(recordPath());
  // Compares the raw text, so the order of the keys and the lack of spaces are part of what is
  // tested, along with the closing newline.
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"platform\":\"" + std::string(kManifestPlatform) +
                               "\",\"arch\":\"amd64\",\"archive\":{\"path\":"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  // Changing the time of one start-up file is enough to make the record useless, although the
  // record and the archive are untouched.
  touch(root / "launch.py", 50);
  EXPECT_EQ(cachedCompanyRuntime(home, stamp), fs::path());
}

TEST_F(ToolRecord, UpperCaseDigestNamesTheLowerCaseRoot) {
  recordCompanyRuntime(home, stamp, digest, root);
  auto v = parseJson(*readFile(recordPath()))->as_object();
  std::string up = digest;
  std::transform(up.begin(), up.end(), up.begin(), ::toupper);
  // Only the record is put in capitals, while the folder keeps its lower-case name. The lookup
  // must bring the digest to lower case before it builds the path.
  v["digest"] = up;
  writeText(recordPath(), toJson(v) + "\n");
  EXPECT_EQ(cachedCompanyRuntime(home, stamp), root);
}

TEST_F(ToolRecord, MismatchingRecordsAreIgnored) {
  recordCompanyRuntime(home, stamp, digest, root);
  // Kept constant and copied for each case, so every record written below differs from a working
  // one in a single field.
  const auto good = parseJson(*readFile(recordPath()))->as_object();
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
  } cases[] = {
      {"version", [](json::object& o) { o["version"] = 2; }},
      {"platform", [](json::object& o) { o["platform"] = "plan9"; }},
      {"archive size", [](json::object& o) { o["archive"].as_object()["size"] = 1; }},
      {"short digest", [](json::object& o) { o["digest"] = "abcd"; }},
      {"non-hex digest", [](json::object& o) { o["digest"] = std::string(64, 'z'); }},
      {"startup", [](json::object& o) { o["startup"] = std::string(64, '0'); }},
      {"wrong type", [](json::object& o) { o["version"] = "1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = good;
    c.edit(o);
    writeText(recordPath(), toJson(o) + "\n");
    EXPECT_EQ(cachedCompanyRuntime(home, stamp), fs::path());
  }
  // Text that is not JSON must lead to the same empty answer as a wrong field, not to an error for
  // the caller.
  writeText(recordPath(), "garbage");
  EXPECT_EQ(cachedCompanyRuntime(home, stamp), fs::path());
}

TEST_F(ToolRecord, ChangedArchiveIsNotRecorded) {
  // Both texts are 15 bytes long, so the size in the stamp cannot reveal the change.
  writeText(archive, "another archive");
  recordCompanyRuntime(home, stamp, digest, root);
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(ToolRecord, FailedSaveLeavesNoTemporaryFile) {
  // Putting a folder at the record's own path makes the save fail at its target, after the parent
  // folder has proved usable.
  fs::create_directories(recordPath());  // a folder where the record should go
  CompanyToolCheck record;
  record.archive = stamp;
  EXPECT_FALSE(saveCompanyToolCheck(recordPath(), record));
  // The one entry left is the folder made above, so whatever temporary name the save used must be
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(recordPath().parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST(ArchiveStamp, RefusesWhatIsNotARegularFile) {
  kestrune::test::TempDir dir;
  auto r = companyArchiveStamp(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kArchiveNotRegular);
  EXPECT_FALSE(companyArchiveStamp(dir.path() / "missing.zip"));
  writeText(dir.path() / "a.zip", "z");
  // No folder named sub exists, so the system could not follow this path as written. The stamp
  // must clean the path as text first, which gives the plain a.zip path expected below.
  auto s = companyArchiveStamp(dir.path() / "sub/../a.zip");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, (dir.path() / "a.zip").string());
  EXPECT_EQ(s->size, 1);
}

}  // namespace
}  // namespace kestrune::runtime
