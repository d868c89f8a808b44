/*
 * Checks how a received file gets from its header to a private file on disk, and the lookups used
 * around that. Text functions turn a Content-Disposition header into a name, clean that name and
 * map media types to extensions; tables of input and expected output drive these tests. The
 * SaveTest cases then write real files through a ConfinedRoot opened on a temporary workspace,
 * with ws.outside() as the place no save may reach. The last test exercises ConfinedRoot alone,
 * since saving relies on it to keep links from leading out of the workspace.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

#include "artifacts/content_disposition.h"
#include "base/url_text.h"
#include "artifacts/forward_files.h"
#include "artifacts/media_types.h"
#include "artifacts/texts.h"
#include "artifacts/transfer.h"
#include "base/file_io.h"
#include "workspace.h"

namespace kestrune::artifacts {
namespace {

namespace fs = std::filesystem;
using test::Workspace;

// Only the part after the last slash or backslash is kept, forbidden and control characters become
// _, and spaces and dots at the ends go. If nothing is left, as with "dir/" or ". . .", the name
// is "attachment". 181 letters also give "attachment", not a shortened name, and a byte that is
// not UTF-8 becomes U+FFFD.
TEST(AttachmentName, Cleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"dir\\sub/名字 报告.docx", "名字 报告.docx"},
      {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {std::string("tab\there\x01.txt"), "tab_here_.txt"},
      {" . spaced name . ", "spaced name"},
      {"...", "attachment"},
      {". . .", "attachment"},
      {"", "attachment"},
      {"dir/", "attachment"},
      {std::string(180, 'a'), std::string(180, 'a')},
      {std::string(181, 'a'), "attachment"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanAttachmentName(c.in), c.out) << c.in;
}

// Only the last extension counts, so a.tar.gz is found as .gz, and the dot in the folder /w.png is
// ignored. Unknown extensions give an empty string.
TEST(MediaTypes, ExtensionsBothWays) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/w/a.png", "image/png"},
      {"/w/a.JPG", "image/jpeg"},
      {"/w/a.jpeg", "image/jpeg"},
      {"/w/a.gif", "image/gif"},
      {"/w/a.webp", "image/webp"},
      {"/w/a.svg", "image/svg+xml"},
      {"/w/a.tar.gz", "application/gzip"},
      {"/w/a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/w/noext", ""},
      {"/w/a.unknownext", ""},
      {"/w.png/noext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaTypeForPath(c.path), c.type) << c.path;

  // The way back needs one extension per type: .jpg and .jpeg both map to image/jpeg, which
  // returns .jpg. Case and parameters are ignored.
  struct Back {
    std::string type, extension;
  } back[] = {
      {"image/jpeg", ".jpg"},
      {"image/png", ".png"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"IMAGE/WEBP; q=1", ".webp"},
      {"text/plain; charset=utf-8", ".txt"},
      {"application/pdf", ".pdf"},
      {"application/x-unknown", ""},
      {"", ""},
  };
  for (const auto& c : back) EXPECT_EQ(extensionForMediaType(c.type), c.extension) << c.type;
}

// filename* wins over a plain filename, unless its charset is not accepted, and numbered parts are
// joined in order. Two different filename values give no name, while two equal ones do. The name
// is returned as sent, ..\..\evil.exe included, so it still has to go through cleanAttachmentName
// before it is used in a path.
TEST(ContentDisposition, FileNames) {
  struct Case {
    std::string header;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"inline;filename=\"a b.txt\"", "a b.txt"},
      {"ATTACHMENT; FILENAME=\"x.txt\"", "x.txt"},
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", "报告.pdf"},
      {"attachment; filename=\"fallback.pdf\"; filename*=utf-8''real%20name.pdf", "real name.pdf"},
      {"attachment; filename*=iso-8859-1''x.pdf; filename=\"plain.pdf\"", "plain.pdf"},
      {"attachment; filename*0=\"part\"; filename*1=\"two.txt\"", "parttwo.txt"},
      {"attachment; filename*0*=UTF-8''%C3%A9t; filename*1=\"e.txt\"", "\xc3\xa9te.txt"},
      {"attachment; filename=\"..\\..\\evil.exe\"", "..\\..\\evil.exe"},
      {"attachment; filename=\"q\\\"uote.txt\"", "q\"uote.txt"},
      {"attachment; filename=\"a.txt\";", "a.txt"},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"attachment; filename=\"a.txt\"; filename=\"b.txt\"", std::nullopt},
      {"attachment; filename=\"a.txt\"; filename=\"a.txt\"", "a.txt"},
      {"attachment; filename=\"unterminated", std::nullopt},
      {"attachment; filename", std::nullopt},
      {"attachment filename=x", std::nullopt},
      {"; filename=x", std::nullopt},
      {"attachment; filename*=UTF-8''bad%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dispositionFilename(c.header), c.name) << c.header;
}

// A space becomes +, so a real + must become %2B. Text outside ASCII is escaped byte by byte in
// UTF-8: each of these characters gives three escapes.
TEST(QueryEscape, AsAQueryComponent) {
  EXPECT_EQ(queryEscape("a b/c?d=e&f+g~h.i_j-k"), "a+b%2Fc%3Fd%3De%26f%2Bg~h.i_j-k");
  EXPECT_EQ(queryEscape("报告"), "%E6%8A%A5%E5%91%8A");
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::ConfinedRoot::open(ws.root());
    ASSERT_TRUE(opened);
    root = std::move(*opened);
  }
  // The error code keeps the iterator from throwing when the folder is missing; the list is then
  // empty, just as for an empty folder.
  std::vector<fs::path> inbound(const std::string& thread) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(ws.at(thread + "/inbound"), ec))
      files.push_back(e.path());
    return files;
  }
  Workspace ws;
  platform::ConfinedRoot root;
};

TEST_F(SaveTest, SavesANewOwnerOnlyFileUnderTheThread) {
  auto saved = saveForwardAttachment(root, ws.root(), "thread_1", "..\\..\\evil.exe", "MZ bytes");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(std::regex_match(saved->path,
                               std::regex(ws.at("thread_1/inbound/") + "[0-9a-f]{32}-evil\\.exe")))
      << saved->path;
  EXPECT_EQ(saved->size, 8);
  EXPECT_EQ(saved->sha256, sha256Hex("MZ bytes"));
  EXPECT_EQ(*readFile(saved->path), "MZ bytes");
  struct stat st {};
  ASSERT_EQ(stat(saved->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ws.at("thread_1/inbound").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(stat(ws.at("thread_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  json::object record = runtimeForwardFileJson(*saved);
  EXPECT_EQ(toJson(record), "{\"path\":\"" + saved->path + "\",\"size\":8,\"sha256\":\"" +
                                sha256Hex("MZ bytes") + "\"}");
}

TEST_F(SaveTest, TheSameNameTwiceNeverOverwrites) {
  auto first = saveForwardAttachment(root, ws.root(), "t", "same.txt", "one");
  auto second = saveForwardAttachment(root, ws.root(), "t", "same.txt", "two");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(*readFile(first->path), "one");
  EXPECT_EQ(*readFile(second->path), "two");
  EXPECT_EQ(inbound("t").size(), 2u);
}

TEST_F(SaveTest, RefusesBadThreadsAndLinkedDirectories) {
  EXPECT_EQ(saveForwardAttachment(root, ws.root(), "../t", "a", "x").error().message(),
            text::kThreadIdInvalid);
  EXPECT_EQ(saveForwardAttachment(root, ws.root(), "", "a", "x").error().message(),
            text::kThreadIdInvalid);

  fs::create_symlink(ws.outside(), ws.at("linked"));
  EXPECT_EQ(saveForwardAttachment(root, ws.root(), "linked", "a", "x").error().message(),
            text::kThreadDirIsLink);
  // An inbound directory that is a link is refused as well, by the confined root.
  fs::create_directories(ws.at("t2"));
  fs::create_symlink(ws.outside(), ws.at("t2/inbound"));
  EXPECT_EQ(saveForwardAttachment(root, ws.root(), "t2", "a", "x").error().message(),
            text::kAttachmentDirFailed);
  // Checked after both link cases: a refusal that came only after creating something through a
  // link would leave it here.
  EXPECT_TRUE(fs::is_empty(ws.outside()));

  ws.put("t3", "a file where the thread directory should be");
  EXPECT_EQ(saveForwardAttachment(root, ws.root(), "t3", "a", "x").error().message(),
            text::kAttachmentDirFailed);
}

TEST_F(SaveTest, AFailedWriteLeavesNoFile) {
  // Files may grow to 1 KiB only, so the write of 64 KiB fails half-way.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which the save can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard limit again
  // afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = saveForwardAttachment(root, ws.root(), "t", "big.bin", std::string(65536, 'x'));
  // Limit and handler are restored before the result is asserted, because a failing ASSERT leaves
  // the function and would keep the limit for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), text::kAttachmentWriteFailed);
  EXPECT_TRUE(inbound("t").empty());
}

TEST(ConfinedRoot, MakeDirectoriesAndRemove) {
  Workspace ws;
  auto root = platform::ConfinedRoot::open(ws.root());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->makeDirectories("a/b/c", 0700));
  EXPECT_TRUE(fs::is_directory(ws.at("a/b/c")));
  EXPECT_TRUE(root->makeDirectories("a/b/c", 0700));  // existing is fine
  EXPECT_FALSE(root->makeDirectories("a/../../x", 0700));
  EXPECT_FALSE(root->makeDirectories("/tmp/x", 0700));
  fs::create_symlink(ws.outside(), ws.at("a/out"));
  EXPECT_FALSE(root->makeDirectories("a/out/x", 0700));
  EXPECT_TRUE(fs::is_empty(ws.outside()));

  ws.put("a/f.txt", "x");
  ASSERT_TRUE(root->remove("a/f.txt"));
  EXPECT_FALSE(fs::exists(ws.at("a/f.txt")));
  // Removing a file that is already gone counts as a failure, not as success.
  EXPECT_FALSE(root->remove("a/f.txt"));
  EXPECT_FALSE(root->remove("a/b"));  // directories are not removed
  test::Workspace::write(ws.outside() + "/keep.txt", "keep");
  EXPECT_FALSE(root->remove("a/out/keep.txt"));
  EXPECT_TRUE(fs::exists(ws.outside() + "/keep.txt"));
  ASSERT_TRUE(root->remove("a/out"));  // the link itself
  EXPECT_TRUE(fs::exists(ws.outside() + "/keep.txt"));
}

}  // namespace
}  // namespace kestrune::artifacts
