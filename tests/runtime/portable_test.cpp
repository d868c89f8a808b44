/*
 * Tests the way from a packaged zip to a usable runtime root: finding the archive, refusing bad
 * entries, unpacking it, and preparing the root with its record and cache. The plain tests each
 * call one step on a fresh temporary folder. The Preparation fixture builds a valid archive and
 * predicts the root from the archive's SHA-256, so its tests can tell by verifier counts, leftover
 * files and the record whether a root was reused, rebuilt or left alone.
 */
#include "runtime/portable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/runtime_tree.h"
#include "test_support/temp_dir.h"

namespace kestrune::runtime {
namespace {

namespace fs = std::filesystem;
using test::makeRoot;
using test::writeText;
using test::writeZip;
using test::zipDirectory;
using test::ZipEntry;

// The name without a version. It wins over versioned names in the same folder, but a versioned
// file beside the executable still beats it when it lies in Resources.
const std::string kPreferred = std::string("kestrune-") + kPackagePlatform + ".zip";
std::string versioned(const std::string& v) {
  return std::string("kestrune-portable-") + kPackagePlatform + "-" + v + ".zip";
}

// The search gets only the "app" folder, so Resources is reached as its sibling. Among versioned
// names the greatest in byte order wins: 1.9.0 and 1.10.0 first differ at '9' against '1', and '9'
// is greater, so 1.9.0 is chosen.
TEST(BundledPortableZip, SearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to a folder holding "app/" and "Resources/"
    std::string override;
    std::string want;  // relative path, or "" for a failed search
  } cases[] = {
      {"preferred beats versioned", {"app/" + kPreferred, "app/" + versioned("9.0.0")}, "",
       "app/" + kPreferred},
      {"byte order, not version order", {"app/" + versioned("1.9.0"), "app/" + versioned("1.10.0")},
       "", "app/" + versioned("1.9.0")},
      {"other platforms ignored",
       {"app/kestrune-portable-plan9-amd64-1.0.zip",
        std::string("app/kestrune-portable-") + kPackagePlatform + "-1.0.txt"},
       "", ""},
      {"resources folder", {"Resources/" + versioned("2.0")}, "", "Resources/" + versioned("2.0")},
      {"executable folder beats resources",
       {"app/" + versioned("1.0"), "Resources/" + kPreferred}, "", "app/" + versioned("1.0")},
      {"override that exists", {"app/" + kPreferred, "elsewhere/pkg.zip"}, "elsewhere/pkg.zip",
       "elsewhere/pkg.zip"},
      {"override that is missing searches nowhere else", {"app/" + kPreferred}, "missing.zip", ""},
      {"nothing", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::test::TempDir dir;
    fs::create_directories(dir.path() / "app");
    for (const auto& f : c.files) writeText(dir.path() / f, "zip");
    // An empty override has to stay empty: joined to the temporary folder it would become a
    // non-empty path and count as an override.
    std::string override = c.override.empty() ? "" : (dir.path() / c.override).string();
    auto got = bundledPortableZip(dir.path() / "app", override);
    if (c.want.empty()) {
      // The streamed value is evaluated only when the expectation fails, which is when a path
      // exists to be printed.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // fs::relative normalizes both paths first, so a result spelled through ".." still compares
      // equal.
      EXPECT_EQ(fs::relative(*got, dir.path()), fs::path(c.want));
    }
  }
}

TEST(EnsureCompanyPortable, MissingPackageHasOneMessage) {
  kestrune::test::TempDir dir;
  // The fields are the home, the folder to search and the override. The first call fails on the
  // override, the second on an empty folder search, and both must give the same text.
  PortableSetting s{dir.path() / "home", dir.path(), (dir.path() / "nope.zip").string()};
  auto r = ensureCompanyPortable(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPackageMissing);
  s.zipOverride.clear();
  r = ensureCompanyPortable(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPackageMissing);
}

TEST(UnzipGreen, StripsTheTopFolderAndKeepsTargetsInside) {
  kestrune::test::TempDir dir;
  auto zip = dir.path() / "a.zip";
  // The top folder is cut from each name, so top/bin/tool lands at bin/tool. An entry with no
  // folder, such as loose.txt, is skipped, and top/x/../y.txt is reduced to y.txt.
  writeZip(zip, {{"top/", "", S_IFDIR | 0755},
                 {"loose.txt", "skipped"},
                 {"top/bin/tool", "#!/bin/sh\n", S_IFREG | 04755},
                 {"top/dir/", "", S_IFDIR | 0755},
                 {"top/ro.txt", "read only", S_IFREG | 0444},
                 {"top/x/../y.txt", "cleaned"}});
  auto dest = dir.path() / "out";
  // The destination already holds a file, which shows that unpacking replaces the folder instead
  // of merging into it.
  writeText(dest / "stale.txt", "removed first");
  ASSERT_TRUE(unzipGreen(zip, dest));
  EXPECT_FALSE(fs::exists(dest / "stale.txt"));
  EXPECT_FALSE(fs::exists(dest / "loose.txt"));
  EXPECT_EQ(*readFile(dest / "bin/tool"), "#!/bin/sh\n");
  struct stat st {};
  ::stat((dest / "bin/tool").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id is never kept
  ::stat((dest / "ro.txt").c_str(), &st);
  // The mode comes from the archive: 0444 stays read-only instead of turning into a default such
  // as 0644.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_TRUE(fs::is_directory(dest / "dir"));
  EXPECT_EQ(*readFile(dest / "y.txt"), "cleaned");
}

TEST(UnzipGreen, RefusesEntriesLeavingTheDestination) {
  for (std::string name : {"top/../../outside.txt", "top/a/../../../outside.txt"}) {
    SCOPED_TRACE(name);
    kestrune::test::TempDir dir;
    auto zip = dir.path() / "evil.zip";
    writeZip(zip, {{"top/ok.txt", "fine"}, {name, "escaped"}});
    fs::create_directories(dir.path() / "x");
    // The destination lies two levels down so that an escape would still land inside the temporary
    // folder. With "top" cut off, both names resolve to outside.txt beside x; joined uncut they
    // would resolve to x/outside.txt. Both places are checked below.
    auto r = unzipGreen(zip, dir.path() / "x" / "dest");
    ASSERT_FALSE(r);
    // The message carries the full entry name, including the top folder.
    EXPECT_EQ(r.error().message(), "illegal zip path " + name);
    EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "x" / "outside.txt"));
  }
  // An absolute remainder is joined below the destination, not taken as is.
  kestrune::test::TempDir dir;
  auto zip = dir.path() / "abs.zip";
  // Cutting "top/" leaves "/abs.txt". The path operator / drops its left side when the right side
  // is absolute, so a plain join would lose the destination.
  writeZip(zip, {{"top//abs.txt", "inside"}});
  ASSERT_TRUE(unzipGreen(zip, dir.path() / "dest"));
  EXPECT_EQ(*readFile(dir.path() / "dest/abs.txt"), "inside");
}

TEST(VerifyCompanyZip, RefusesSymbolicLinksOnly) {
  kestrune::test::TempDir dir;
  auto zip = dir.path() / "l.zip";
  // The link points at a file of the same archive and is refused all the same; its target makes no
  // difference.
  writeZip(zip, {{"top/a.txt", "a"}, {"top/link", "a.txt", S_IFLNK | 0777}});
  auto r = verifyCompanyZip(zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kZipHasSymlink);
  // Writing truncates the old archive, so the missing link is the only change.
  writeZip(zip, {{"top/a.txt", "a"}});
  EXPECT_TRUE(verifyCompanyZip(zip));
  writeText(zip, "not a zip");
  EXPECT_FALSE(verifyCompanyZip(zip));
}

class Preparation : public ::testing::Test {
 protected:
  // Builds a complete root, zips it and derives where preparation must put it: a folder named
  // after the digest of the zip bytes. The root itself is not created here.
  void SetUp() override {
    home = dir.path() / "home";
    makeRoot(dir.path() / "src", {{"packages/app/data.txt", "payload"}});
    archive = dir.path() / "pkg.zip";
    zipDirectory(dir.path() / "src", archive);
    digest = *sha256FileHex(archive);
    root = home / "company-runtime" / "tools" / digest;
  }

  // The real verification, counted.
  PortableVerifier counted() {
    return [this](const fs::path& r) {
      ++verifications;
      return validateCompanyRuntime(r);
    };
  }

  kestrune::test::TempDir dir;
  fs::path home, archive, root;
  std::string digest;
  int verifications = 0;
};

TEST_F(Preparation, ExtractsOnceThenTrustsTheRecord) {
  auto r = prepareCompanyPortableChecked(archive, home, counted());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, root);
  EXPECT_EQ(verifications, 2);  // the missing root, then the staging folder
  EXPECT_EQ(*readFile(root / "packages/app/data.txt"), "payload");
  EXPECT_FALSE(fs::exists(fs::path(root.string() + ".new")));
  EXPECT_TRUE(fs::exists(companyCheckPath(home, archive.string())));

  r = prepareCompanyPortableChecked(archive, home, counted());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root);
  EXPECT_EQ(verifications, 2);  // accepted from the record without reading the files
}

// The root depends on content and the record on the archive path. The copy therefore has no record
// and costs one verification, which the existing root passes, so no staging folder is verified.
TEST_F(Preparation, SameContentAtAnotherPathReusesTheRoot) {
  ASSERT_TRUE(prepareCompanyPortableChecked(archive, home, counted()));
  // An empty folder is allowed by verification but would not survive a new extraction.
  fs::create_directory(root / "marker");
  auto copy = dir.path() / "elsewhere.zip";
  fs::copy_file(archive, copy);
  verifications = 0;
  auto r = prepareCompanyPortableChecked(copy, home, counted());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, root);
  EXPECT_EQ(verifications, 1);
  EXPECT_TRUE(fs::exists(root / "marker"));
  EXPECT_TRUE(fs::exists(companyCheckPath(home, copy.string())));
}

TEST_F(Preparation, FailedVerificationLeavesTheOlderRootAndNoStaging) {
  // The older root sits at the very path the archive maps to. A verifier that always refuses
  // rejects the staging folder too, so the swap must not happen before staging has passed.
  writeText(root / "older.txt", "older root");
  auto r = prepareCompanyPortableChecked(archive, home, [](const fs::path&) -> Result<void> {
    return fail("verification says no");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verification says no");
  EXPECT_EQ(*readFile(root / "older.txt"), "older root");
  EXPECT_FALSE(fs::exists(fs::path(root.string() + ".new")));
  EXPECT_FALSE(fs::exists(companyCheckPath(home, archive.string())));
}

TEST_F(Preparation, TopLevelOnlyArchiveFailsVerification) {
  auto flat = dir.path() / "flat.zip";
  // The archive does contain a manifest, but entries outside a top folder are skipped, so nothing
  // of it reaches the staging folder.
  writeZip(flat, {{"launch.py", "x"}, {kManifestName, "{}"}});
  auto r = prepareCompanyPortable(flat, home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kManifestMissing);
}

TEST_F(Preparation, CacheDropsARootWhoseInterpreterWasTruncated) {
  CompanyPortableCache cache;
  int prepared = 0;
  PortablePreparer fn = [&](const fs::path& a, const fs::path& h) {
    ++prepared;
    return prepareCompanyPortable(a, h);
  };
  ASSERT_TRUE(cache.prepare(archive, home, fn));
  ASSERT_TRUE(cache.prepare(archive, home, fn));
  EXPECT_EQ(prepared, 1);

  // Five bytes replace the 4096 that makeRoot wrote, below the 1024 checked at the end. The cache
  // must notice this although archive and home are unchanged.
  writeText(root / kInterpreterPath, "short");
  auto r = cache.prepare(archive, home, fn);
  EXPECT_EQ(prepared, 2);
  // The record no longer matches the start-up files, so the root is
  // verified again, fails, and is extracted anew.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(fs::file_size(root / kInterpreterPath), 1024u);
}

TEST_F(Preparation, InvalidateForgetsOnlyTheCachedRoot) {
  CompanyPortableCache cache;
  int prepared = 0;
  PortablePreparer fn = [&](const fs::path& a, const fs::path& h) {
    ++prepared;
    return prepareCompanyPortable(a, h);
  };
  ASSERT_TRUE(cache.prepare(archive, home, fn));
  // Naming another root must leave both the cached answer and the record on disk in place.
  cache.invalidate(dir.path() / "some-other-root");
  ASSERT_TRUE(cache.prepare(archive, home, fn));
  EXPECT_EQ(prepared, 1);
  EXPECT_TRUE(fs::exists(companyCheckPath(home, archive.string())));

  // The matching root loses its cached answer and its record, so the next call runs the preparer
  // again.
  cache.invalidate(root);
  EXPECT_FALSE(fs::exists(companyCheckPath(home, archive.string())));
  ASSERT_TRUE(cache.prepare(archive, home, fn));
  EXPECT_EQ(prepared, 2);
}

TEST_F(Preparation, SymbolicLinkEntryIsRefusedBeforeExtraction) {
  auto zip = dir.path() / "link.zip";
  writeZip(zip, {{"top/launch.py", "x"}, {"top/evil", "/etc/passwd", S_IFLNK | 0777}});
  auto r = prepareCompanyPortable(zip, home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kZipHasSymlink);
}

TEST_F(Preparation, EnsureFindsPreparesAndCaches) {
  fs::create_directories(dir.path() / "app");
  // The copy has the same bytes, so it maps to the digest folder computed in SetUp despite its
  // other name.
  fs::copy_file(archive, dir.path() / "app" / kPreferred);
  PortableSetting s{home, dir.path() / "app", ""};
  auto r = ensureCompanyPortable(s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, root);
  EXPECT_TRUE(launchReady(*r));
}

TEST_F(Preparation, AnEndedContextStopsTheExtractionAndLeavesNoStaging) {
  Context ctx = Context::background().withCancel();
  // Cancelling before the call makes the outcome independent of how fast the extraction runs.
  ctx.cancel();
  auto r = prepareCompanyPortableChecked(archive, home, counted(), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPreparationCancelled);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(fs::path(root.string() + ".new")));
  EXPECT_FALSE(fs::exists(companyCheckPath(home, archive.string())));
  // The next start prepares it as if nothing had happened.
  auto again = prepareCompanyPortableChecked(archive, home, counted());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*readFile(root / "packages/app/data.txt"), "payload");
}

}  // namespace
}  // namespace kestrune::runtime
