/*
 * Tests the local checks that a file must pass before it is opened, forwarded or previewed. The
 * path and identifier rules are tested on plain strings, and the later tests build a throwaway
 * Workspace holding real files, links and directories, with a sibling directory outside it. Most
 * tests walk a table whose rows each break one rule, and compare the returned message, so the
 * order in which the checks run is tested along with the checks. The preview tests also share a
 * process-wide cache, which their fixture empties first. The last test races a preview against a
 * directory that keeps turning into a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "artifacts/artifact_check.h"
#include "artifacts/containment.h"
#include "artifacts/forward_files.h"
#include "artifacts/image_preview.h"
#include "artifacts/texts.h"
#include "media/image_fixtures.h"
#include "media/preview_cache.h"
#include "workspace.h"

namespace kestrune::artifacts {
namespace {

namespace fs = std::filesystem;
using test::upper;
using test::Workspace;

// Turns a Result into text, so that a table row can be compared in one line. A success becomes
// "(no error)", so a row that should have been refused fails its comparison and error() is not
// called on a result that holds a value.
template <class T>
std::string errorOf(const Result<T>& result) {
  return result ? std::string("(no error)") : result.error().message();
}

// Containment goes by whole path components, not by characters: /w/st/x begins with the text /w/s
// and is still outside it. The root itself gives ".", a name that merely starts with two dots is
// an ordinary name, and the root "/" works although it already ends in a slash.
TEST(Containment, JudgesResolvedPaths) {
  struct Case {
    std::string root, target;
    std::optional<std::string> relative;
  } cases[] = {
      {"/w/s", "/w/s/a/b.png", "a/b.png"}, {"/w/s", "/w/s", "."},
      {"/w/s", "/w/st/x", std::nullopt},   {"/w/s", "/w", std::nullopt},
      {"/w/s", "/other/x", std::nullopt},  {"/w/s", "/w/s/..x", "..x"},
      {"/", "/etc/hosts", "etc/hosts"},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeInside(c.root, c.target), c.relative) << c.target;
}

TEST(Containment, TransferIdentifierRule) {
  EXPECT_TRUE(validTransferId("up_9f-A"));
  // 160 characters is the longest accepted id, and 161 is refused below.
  EXPECT_TRUE(validTransferId(std::string(160, 'a')));
  EXPECT_FALSE(validTransferId(std::string(161, 'a')));
  // Slash, dot, space, line feed and non-ASCII bytes are refused, as is the empty id, so an
  // accepted id can stand as one segment of a path.
  for (const char* bad : {"", "a/b", "a b", "a.b", "..", "a\nb", "\xe4\xb8\xad"})
    EXPECT_FALSE(validTransferId(bad)) << bad;
}

TEST(CheckedArtifact, EveryOutcome) {
  Workspace ws;
  std::string digest = ws.put("out/report.txt", "report");
  test::Workspace::write(ws.outside() + "/secret.txt", "secret");
  // The outside rows carry the true digest of the outside file, so the location alone can refuse
  // them. For report.txt the same value is a well-formed digest that does not match.
  std::string secretDigest = sha256Hex("secret");
  // This path lies inside the workspace and its target outside, and the table expects the same
  // refusal as for the outside path itself. link-in.txt is the opposite case: its target is
  // inside, so it is accepted.
  fs::create_symlink(ws.outside() + "/secret.txt", ws.at("out/link-out.txt"));
  fs::create_symlink(ws.at("out/report.txt"), ws.at("link-in.txt"));
  fs::create_directories(ws.at("dir"));

  struct Case {
    std::string workspace, path, digest;
    // Lets an empty digest through. With false, the same row ends in kArtifactWithoutDigest.
    bool unchecked;
    std::string expected;  // message, or the resolved path on success
  } cases[] = {
      {"/no/such/ws", ws.at("out/report.txt"), digest, false, text::kWorkspaceUnavailable},
      {"", ws.at("out/report.txt"), digest, false, text::kWorkspaceUnavailable},
      {ws.root(), "out/report.txt", digest, false, text::kArtifactNotInWorkspace},
      {ws.root(), ws.at("out/gone.txt"), digest, false, text::kArtifactMovedOrElsewhere},
      {ws.root(), ws.outside() + "/secret.txt", secretDigest, false,
       text::kArtifactOnOriginalComputer},
      {ws.root(), ws.at("out/link-out.txt"), secretDigest, false,
       text::kArtifactOnOriginalComputer},
      {ws.root(), ws.at("out/../../outside/secret.txt"), secretDigest, false,
       text::kArtifactOnOriginalComputer},
      {ws.root(), ws.root(), digest, false, text::kArtifactMissing},
      {ws.root(), ws.at("dir"), digest, false, text::kArtifactMissing},
      {ws.root(), ws.at("out/report.txt"), "abc", false, text::kArtifactDigestInvalid},
      {ws.root(), ws.at("out/report.txt"), digest + "00", false, text::kArtifactDigestInvalid},
      {ws.root(), ws.at("out/report.txt"), upper(digest), false, text::kArtifactVersionDiffers},
      {ws.root(), ws.at("out/report.txt"), secretDigest, false, text::kArtifactVersionDiffers},
      {ws.root(), ws.at("out/report.txt"), "", false, text::kArtifactWithoutDigest},
      {ws.root(), ws.at("out/report.txt"), "", true, ws.at("out/report.txt")},
      {ws.root(), ws.at("out/report.txt"), digest, false, ws.at("out/report.txt")},
      {ws.root(), ws.at("link-in.txt"), digest, false, ws.at("out/report.txt")},
      {ws.root() + "/out/..", ws.at("out/./report.txt"), digest, false, ws.at("out/report.txt")},
  };
  // A malformed digest ("abc", or 66 digits) and a wrong one give different messages. The
  // comparison here is by exact text: the capitals of upper(digest) count as a different version,
  // unlike in readForwardArtifact and previewRuntimeImage. A success returns the resolved path, so
  // link-in.txt comes back as out/report.txt.
  for (const auto& c : cases) {
    auto result = checkedRuntimeArtifact(c.workspace, c.path, c.digest, c.unchecked);
    EXPECT_EQ(result ? *result : result.error().message(), c.expected) << c.path << " " << c.digest;
  }
}

TEST(ForwardArtifact, ReadsOnlyProvenFilesOfTheRightSize) {
  Workspace ws;
  std::string digest = ws.put("a.bin", "payload");
  ws.put("empty.bin", "");
  // One byte past the limit, next to a file of exactly the limit, which is accepted at the end of
  // the test.
  Workspace::sparse(ws.at("big.bin"), kForwardLimit + 1);
  Workspace::sparse(ws.at("limit.bin"), kForwardLimit);
  // A sparse file reads as zero bytes, so a string of that many zeros has the same digest.
  std::string limitDigest = sha256Hex(std::string(kForwardLimit, '\0'));
  test::Workspace::write(ws.outside() + "/o.bin", "payload");
  fs::create_directories(ws.at("d"));

  // Relative paths share the message of a malformed digest. The row for big.bin carries the digest
  // of a.bin and still expects the size message, so the size is judged before the content.
  // empty.bin has its right digest, which leaves its size as the reason.
  struct Case {
    std::string workspace, path, digest, message;
  } cases[] = {
      {ws.root(), ws.at("a.bin"), "", text::kForwardNeedsDigest},
      {ws.root(), ws.at("a.bin"), "xyz", text::kForwardNeedsDigest},
      {ws.root(), "a.bin", digest, text::kForwardNeedsDigest},
      {"ws", ws.at("a.bin"), digest, text::kForwardNeedsDigest},
      {ws.root() + "/missing", ws.at("a.bin"), digest, text::kWorkspaceUnavailable},
      {ws.root(), ws.at("b.bin"), digest, text::kForwardNotSynced},
      {ws.root(), ws.outside() + "/o.bin", digest, text::kForwardNotInWorkspace},
      {ws.root(), ws.at("d"), digest, text::kForwardSizeOutOfRange},
      {ws.root(), ws.root(), digest, text::kForwardSizeOutOfRange},
      {ws.root(), ws.at("empty.bin"), sha256Hex(""), text::kForwardSizeOutOfRange},
      {ws.root(), ws.at("big.bin"), digest, text::kForwardSizeOutOfRange},
      {ws.root(), ws.at("a.bin"), sha256Hex("other"), text::kForwardChanged},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(readForwardArtifact(c.workspace, c.path, c.digest)), c.message) << c.path;

  // Digests compare as bytes: capitals are as good as lower case.
  auto bytes = readForwardArtifact(ws.root(), ws.at("a.bin"), upper(digest));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "payload");
  auto limit = readForwardArtifact(ws.root(), ws.at("limit.bin"), limitDigest);
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_EQ(limit->size(), kForwardLimit);
}

// The preview cache outlives a single test, so it is emptied before each one. Without that,
// entries() and the cached flag would depend on which tests ran earlier.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { media::runtimePreviewCache().clear(); }
  Workspace ws;
};

TEST_F(PreviewTest, RefusalsBeforeAndAfterReading) {
  std::string png = test::pngOf(test::solidImage(10, 10, {1, 2, 3, 255}));
  std::string digest = ws.put("img/a.png", png);
  // SVG text under a .png name, listed with its own digest: the name and the digest both pass, and
  // the content is what gets refused.
  std::string svgDigest = ws.put("img/fake.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  ws.put("img/real.svg", "<svg/>");
  test::Workspace::write(ws.outside() + "/o.png", png);
  fs::create_symlink(ws.outside() + "/o.png", ws.at("img/link.png"));
  fs::create_directories(ws.at("img/dir.png"));
  // A plain blocking open of a FIFO without a writer would hang, so this row also shows that a
  // preview does not wait on one.
  mkfifo(ws.at("img/fifo.png").c_str(), 0600);
  // The pixel limit serves here merely as a byte count that is large enough.
  Workspace::sparse(ws.at("img/huge.png"), media::kPreviewPixelLimit);  // past 16 MiB
  // A file of exactly the limit passes the size check, and its zero bytes are then refused as no
  // supported image.
  Workspace::sparse(ws.at("img/limit.png"), kPreviewFileLimit);
  std::string limitDigest = sha256Hex(std::string(kPreviewFileLimit, '\0'));
  // Thirty bytes take away the closing 12-byte IEND chunk and part of what precedes it, while the
  // header stays whole.
  std::string cut = png.substr(0, png.size() - 30);
  std::string cutDigest = ws.put("img/cut.png", cut);
  // 5017 x 5017 is 25,170,289 pixels. There is no pixel data behind the header, so the refusal has
  // to come from the announced dimensions.
  std::string bomb = test::pngHeaderOnly(5017, 5017);
  std::string bombDigest = ws.put("img/bomb.png", bomb);

  // a.png.html does not exist, yet the row expects "unsupported" and not "not synced": the last
  // extension is judged before the file is looked up.
  struct Case {
    std::string workspace, path, digest, message;
  } cases[] = {
      {ws.root(), ws.at("img/a.png"), "", text::kImageDigestMissing},
      {ws.root(), ws.at("img/a.png"), digest.substr(2), text::kImageDigestMissing},
      {"", ws.at("img/a.png"), digest, text::kImageNotInWorkspace},
      {"ws", ws.at("img/a.png"), digest, text::kImageNotInWorkspace},
      {ws.root(), "img/a.png", digest, text::kImageNotInWorkspace},
      {ws.root(), ws.at("img/real.svg"), digest, text::kImageUnsupported},
      {ws.root(), ws.at("img/a.png.html"), digest, text::kImageUnsupported},
      {ws.root() + "/nope", ws.at("img/a.png"), digest, text::kWorkspaceUnavailable},
      {ws.root(), ws.at("img/none.png"), digest, text::kImageNotSynced},
      {ws.root(), ws.outside() + "/o.png", digest, text::kImageNotInWorkspace},
      {ws.root(), ws.at("img/link.png"), digest, text::kImageNotInWorkspace},
      {ws.root(), ws.at("img/dir.png"), digest, text::kImageUnreadable},
      {ws.root(), ws.at("img/fifo.png"), digest, text::kImageUnreadable},
      {ws.root(), ws.at("img/huge.png"), digest, text::kImageTooLarge},
      {ws.root(), ws.at("img/limit.png"), limitDigest, text::kImageUnsupported},
      {ws.root(), ws.at("img/a.png"), sha256Hex("x"), text::kImageDigestDiffers},
      {ws.root(), ws.at("img/fake.png"), svgDigest, text::kImageUnsupported},
      {ws.root(), ws.at("img/cut.png"), cutDigest, text::kImageDamaged},
      {ws.root(), ws.at("img/bomb.png"), bombDigest, text::kImageTooManyPixels},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(previewRuntimeImage(c.workspace, c.path, c.digest)), c.message) << c.path;
}

TEST_F(PreviewTest, UpperCaseDigestPreviewsAndTheCacheAnswersRepeats) {
  std::string jpeg = test::grayJpeg(4000, 3000, 120);
  std::string digest = ws.put("shots/Photo.JPG", jpeg);
  PreviewTimings first, second;
  // This call passes the digest in capitals and the repeat below in lower case. Both reach the
  // same cache entry.
  auto preview = previewRuntimeImage(ws.root(), ws.at("shots/Photo.JPG"), upper(digest), &first);
  ASSERT_TRUE(preview) << preview.error().message();
  // The longer side is brought down to 1200: 4000 x 3000 shrinks by 0.3 to 1200 x 900, and the
  // upright picture below becomes 900 x 1200.
  EXPECT_EQ(preview->width, 1200);
  EXPECT_EQ(preview->height, 900);
  EXPECT_FALSE(first.cached);
  json::object record = runtimeImagePreviewJson(*preview);
  EXPECT_EQ(toJson(record).substr(0, 35), "{\"data_url\":\"data:image/png;base64,");
  EXPECT_EQ(record.at("width").as_int64(), 1200);

  auto again = previewRuntimeImage(ws.root(), ws.at("shots/Photo.JPG"), digest, &second);
  ASSERT_TRUE(again);
  EXPECT_TRUE(second.cached);
  // Equal pointers show that the repeat shares the encoded text instead of building it again.
  EXPECT_EQ(again->dataUrl.get(), preview->dataUrl.get());

  // A changed file comes with a new digest, which makes a new key.
  std::string changed = test::grayJpeg(3000, 4000, 30);
  std::string newDigest = ws.put("shots/Photo.JPG", changed);
  // The preview for the old digest was cached, but the file no longer matches it, so the file is
  // checked before the cache may answer.
  EXPECT_EQ(errorOf(previewRuntimeImage(ws.root(), ws.at("shots/Photo.JPG"), digest)),
            text::kImageDigestDiffers);
  auto fresh = previewRuntimeImage(ws.root(), ws.at("shots/Photo.JPG"), newDigest);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->width, 900);
  EXPECT_EQ(fresh->height, 1200);
  EXPECT_EQ(media::runtimePreviewCache().entries(), 2u);
}

TEST_F(PreviewTest, ManyAtOnceAllFinish) {
  std::vector<std::string> digests;
  // Each width differs, which gives each file its own digest, so no thread is served from
  // another's cache entry.
  for (int i = 0; i < 6; ++i)
    digests.push_back(ws.put("p" + std::to_string(i) + ".png",
                             test::pngOf(test::solidImage(1300 + i, 700, {10, 20, 30, 255}))));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // The digests are complete before the first thread starts and are just read afterwards. i is
  // captured by value because the loop goes on changing it.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      auto p = previewRuntimeImage(ws.root(), ws.at("p" + std::to_string(i) + ".png"),
                                   digests[static_cast<size_t>(i)]);
      if (p && p->width == 1200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}

TEST_F(PreviewTest, ALinkSwappedInAfterTheCheckNeverReadsOutside) {
  // The only file matching the digest lies outside the workspace; a
  // directory of the workspace keeps turning into a link to it. A preview
  // that ever succeeded would have read outside.
  std::string outsidePng = test::pngOf(test::solidImage(3, 3, {255, 0, 0, 255}));
  std::string digest = test::Workspace::write(ws.outside() + "/img.png", outsidePng);
  std::string inside = ws.at("swap");
  std::string parked = ws.at("parked");
  // Same name and dimensions as the outside picture but blue instead of red, so reading the proper
  // file ends in a digest mismatch.
  test::Workspace::write(parked + "/img.png",
                         test::pngOf(test::solidImage(3, 3, {0, 0, 255, 255})));
  fs::create_symlink(ws.outside(), ws.at("link"));
  fs::rename(parked, inside);

  // The swapper flips the directory back and forth a bounded number of
  // times; previews run for as long as it does.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 20000; ++i) {
      // The error_code overloads keep a failed rename from throwing, which would end the whole
      // program from inside this thread.
      std::error_code ec;
      fs::rename(inside, parked, ec);
      fs::rename(ws.at("link"), inside, ec);  // now a link to the outside
      fs::rename(inside, ws.at("link"), ec);
      fs::rename(parked, inside, ec);  // a directory of the workspace again
    }
    done = true;
  });
  int succeeded = 0, attempts = 0;
  // The cap ends the loop even if the swapper is slow, and join() then waits for it.
  while (!done && attempts < 1'000'000) {
    ++attempts;
    if (previewRuntimeImage(ws.root(), inside + "/img.png", digest)) ++succeeded;
  }
  swapper.join();
  EXPECT_EQ(succeeded, 0);
}

}  // namespace
}  // namespace kestrune::artifacts
