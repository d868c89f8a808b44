/*
 * Drives the file tools through files_->Execute with frames built by the fixture, and compares the
 * result's error text, fields or JSON form with exact expectations. Tests put files under
 * granted() or outside() directly on disk, then go through the readFile, listDir and writeFile
 * helpers, or change a frame by hand when one field has to be wrong. Error strings are matched in
 * full, so rewording one in the implementation fails here. The size limits are probed on both
 * sides of the boundary, so a changed limit shows up as well.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "fixture.h"

namespace kestrune::files::test {
namespace {

class Execute : public FilesFixture {};

TEST_F(Execute, RefusesBeforeExecution) {
  writeBytes(granted() / "a.txt", "hello");
  auto f = frame("local_read_file", {{"path", "a.txt"}});
  // An expiry equal to the current second is already too late. If the clock ticks before Execute
  // looks, the frame is only further past its time, so no sleep is needed.
  f.ExpiresAt = nowSeconds();
  EXPECT_EQ(files_->Execute(Context::background(), f).Error, "cancelled_before_execution");
  // The second frame still has 300 seconds to run, so only the cancelled context can refuse it.
  // Both causes give the same error text.
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_EQ(files_->Execute(ctx, frame("local_read_file", {{"path", "a.txt"}})).Error,
            "cancelled_before_execution");

  struct Case {
    std::function<void(Frame&)> change;
  };
  // Starts from a frame that would be accepted and lets the caller spoil one field, so a refusal
  // can be traced to that field alone.
  auto consent = [&](std::function<void(Frame&)> change) {
    auto fr = frame("local_read_file", {{"path", "a.txt"}});
    change(fr);
    return files_->Execute(Context::background(), fr);
  };
  // A new grant has version 1, so 2 names a version that was not granted even though the ID is
  // right.
  EXPECT_EQ(consent([](Frame& fr) { fr.GrantVersion = 2; }).Error,
            "directory_permission_or_k9r_consent_required");
  EXPECT_EQ(consent([](Frame& fr) { fr.GrantID = randomID(); }).Error,
            "directory_permission_or_k9r_consent_required");
  // The same directory, writable, but without the consent flag: the refusal follows the grant
  // named in the frame, not the directory.
  auto noConsent = files_->Add(granted(), true, false);
  ASSERT_TRUE(noConsent);
  EXPECT_EQ(consent([&](Frame& fr) { fr.GrantID = noConsent->ID; }).Error,
            "directory_permission_or_k9r_consent_required");

  // An argument the tool does not know fails the call instead of being ignored.
  auto bad = call("local_read_file", {{"path", "a.txt"}, {"extra", "x"}});
  EXPECT_EQ(toJson(fileResultToJson(bad)),
            R"({"kind":"local_error","status":"failed","error":"invalid_arguments"})");
  EXPECT_EQ(call("local_read_file", {{"path", 5}}).Error, "invalid_arguments");
  EXPECT_EQ(call("local_delete_file", {{"path", "a.txt"}}).Error, "tool_unavailable");
  EXPECT_EQ(readFile(".").Error, "invalid_relative_path");
  // No con.txt was created, yet the answer differs from the one for missing.txt below: the
  // reserved name is refused whether or not the file exists.
  EXPECT_EQ(readFile("con.txt").Error, "reserved_path");
  EXPECT_EQ(readFile("missing.txt").Error, "path_unavailable");
}

TEST_F(Execute, ReadsTextWithTheLimits) {
  // Five characters but six bytes, as é takes two in UTF-8; the bytes field counts bytes.
  writeBytes(granted() / "a.txt", "héllo");
  auto r = readFile("a.txt");
  EXPECT_EQ(toJson(fileResultToJson(r)),
            R"({"kind":"local_text","status":"completed","path":"a.txt","text":"héllo","bytes":6})");

  // For an empty file the JSON leaves out text and bytes instead of writing "" and 0.
  writeBytes(granted() / "empty.md", "");
  EXPECT_EQ(toJson(fileResultToJson(readFile("empty.md"))),
            R"({"kind":"local_text","status":"completed","path":"empty.md"})");

  // A two-byte character straddling the 128 KiB mark is left out whole.
  std::string straddle(131071, 'a');
  // The two bytes of é land at offsets 131071 and 131072, so a cut after 131072 bytes would split
  // it; the text ends at 131071 instead.
  straddle += "é tail";
  writeBytes(granted() / "cut.log", straddle);
  r = readFile("cut.log");
  EXPECT_EQ(r.Text, std::string(131071, 'a'));
  EXPECT_TRUE(r.Truncated);
  // Bytes is the size of the whole file, here 131071 + 2 + 5 = 131078, not the length of the
  // returned text.
  EXPECT_EQ(r.Bytes, static_cast<std::int64_t>(straddle.size()));

  writeBytes(granted() / "exact.txt", std::string(131072, 'b'));
  r = readFile("exact.txt");
  EXPECT_EQ(r.Text.size(), 131072u);
  EXPECT_FALSE(r.Truncated);

  // 8 MiB is the largest file accepted: its text is cut but its full size reported. One byte more
  // is refused outright rather than truncated.
  std::string big(8388608, 'c');
  writeBytes(granted() / "big.txt", big);
  r = readFile("big.txt");
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Bytes, 8388608);
  EXPECT_TRUE(r.Truncated);
  big += 'c';
  writeBytes(granted() / "bigger.txt", big);
  EXPECT_EQ(readFile("bigger.txt").Error, "unsupported_file_or_size");

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Strings holding a NUL are built with an explicit length, since the constructor would otherwise
  // stop at the first one. The extension is judged apart from the content: "noext" holds valid
  // text and is still refused, while fake.docx has an accepted extension and fails only on its
  // content.
  const Case cases[] = {
      {"zero.txt", std::string("a\0b", 3), "utf8_text_required"},
      {"latin.csv", "caf\xe9", "utf8_text_required"},
      {"utf16.txt", std::string("\xff\xfeh\0i\0", 6), "utf8_text_required"},
      {"doc.pdf", "%PDF", "supported_formats_txt_md_csv_json_tsv_log_docx_xlsx"},
      {"macro.docm", "PK", "supported_formats_txt_md_csv_json_tsv_log_docx_xlsx"},
      {"noext", "x", "supported_formats_txt_md_csv_json_tsv_log_docx_xlsx"},
      {"fake.docx", "not a zip", "invalid_office_document"},
  };
  for (const auto& c : cases) {
    writeBytes(granted() / c.name, c.bytes);
    EXPECT_EQ(readFile(c.name).Error, c.error) << c.name;
  }
  writeBytes(granted() / "UPPER.TXT", "ok");
  EXPECT_EQ(readFile("UPPER.TXT").Text, "ok");
  // The byte order mark is valid UTF-8 and stays in the returned text.
  writeBytes(granted() / "bom.Json", "\xEF\xBB\xBF{}");
  EXPECT_EQ(readFile("bom.Json").Text, "\xEF\xBB\xBF{}");
}

TEST_F(Execute, RefusesIrregularFilesAndLinks) {
  writeBytes(granted() / "one.txt", "1");
  // A hard link gives one file two names. Both are refused, the original as well as the new one.
  ASSERT_EQ(link((granted() / "one.txt").c_str(), (granted() / "two.txt").c_str()), 0);
  EXPECT_EQ(readFile("one.txt").Error, "unsupported_file_or_size");
  EXPECT_EQ(readFile("two.txt").Error, "unsupported_file_or_size");

  // Nobody writes to this pipe, and a plain blocking open for reading would wait for a writer, so
  // a regression here may hang instead of failing.
  ASSERT_EQ(mkfifo((granted() / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(readFile("pipe.txt").Error, "unsupported_file_or_size");

  // The irregular entries all end in .txt, so the refusal cannot come from the extension check,
  // which has its own error.
  fs::create_directories(granted() / "dir.txt");
  EXPECT_EQ(readFile("dir.txt").Error, "unsupported_file_or_size");

  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (granted() / "sock.txt").string();
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating NUL
  // that memcpy copies too, so a long temporary path fails here instead of overrunning it.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(readFile("sock.txt").Error, "unsupported_file_or_size");
  close(sock);

  // A character device, where the system lets us make one.
  if (mknod((granted() / "null.txt").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    EXPECT_EQ(readFile("null.txt").Error, "unsupported_file_or_size");
  }

  // The link's target exists and is readable, so the errors below are due to the link itself.
  writeBytes(outside() / "secret.txt", "secret");
  fs::create_symlink(outside() / "secret.txt", granted() / "link.txt");
  fs::create_directory_symlink(outside(), granted() / "out");
  EXPECT_EQ(readFile("link.txt").Error, "links_not_allowed");
  // A link in the middle of a path is refused just like one at its end.
  EXPECT_EQ(readFile("out/secret.txt").Error, "links_not_allowed");
  EXPECT_EQ(listDir("out").Error, "links_not_allowed");
  EXPECT_EQ(writeFile("out/new.txt", "x").Error, "links_not_allowed");
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));
  EXPECT_EQ(writeFile("link.txt", "x").Error, "links_not_allowed");
  EXPECT_EQ(readFile("../outside/secret.txt").Error, "invalid_relative_path");
  EXPECT_EQ(readFile(outside().string() + "/secret.txt").Error, "invalid_relative_path");
}

TEST_F(Execute, ListsAtMost200EntriesUnsorted) {
  fs::create_directories(granted() / "many");
  // 189 files, 5 dot names, 5 links and one subdirectory make exactly 200 entries.
  for (int i = 0; i < 189; ++i) writeBytes(granted() / "many" / ("f" + std::to_string(i)), "xy");
  for (int i = 0; i < 5; ++i) writeBytes(granted() / "many" / (".h" + std::to_string(i)), "");
  for (int i = 0; i < 5; ++i)
    fs::create_symlink(outside(), granted() / "many" / ("l" + std::to_string(i)));
  fs::create_directories(granted() / "many/sub");
  auto r = listDir("many");
  EXPECT_EQ(r.Kind, "local_directory");
  EXPECT_FALSE(r.Truncated);  // 200 entries: all examined
  // Dot names and links use up the limit of 200 but are not listed, which leaves 189 files and
  // sub.
  EXPECT_EQ(r.Entries.size(), 190u);
  writeBytes(granted() / "many/extra", "");
  r = listDir("many");
  EXPECT_TRUE(r.Truncated);
  // 201 read, 200 examined: the one left unexamined may be a kept entry.
  EXPECT_GE(r.Entries.size(), 190u);
  // With 191 entries worth listing, the count is 191 if the unexamined one is a dot name or a
  // link, and 190 otherwise. Directory order decides which.
  EXPECT_LE(r.Entries.size(), 191u);
  for (const auto& e : r.Entries) {
    EXPECT_FALSE(e.Name.starts_with('.')) << e.Name;
    EXPECT_FALSE(e.Name.starts_with('l')) << e.Name;
    if (e.Name == "sub") {
      EXPECT_TRUE(e.Directory);
    } else if (e.Name != "extra") {
      EXPECT_EQ(e.Bytes, 2);
    }
  }

  fs::create_directories(granted() / "empty");
  EXPECT_EQ(toJson(fileResultToJson(listDir("empty"))),
            R"({"kind":"local_directory","status":"completed","path":"empty"})");
  // An empty path means the granted directory itself and is reported as ".".
  EXPECT_EQ(listDir("").Path, ".");
  auto root = listDir(".");
  EXPECT_EQ(root.Path, ".");
  EXPECT_EQ(root.Entries.size(), 2u);  // many and empty
  writeBytes(granted() / "file.txt", "x");
  EXPECT_EQ(listDir("file.txt").Error, "directory_unavailable");
  EXPECT_EQ(listDir("missing").Error, "path_unavailable");
}

TEST_F(Execute, WriteChecksBeforeTheJournal) {
  // Consent is given and only write access is missing, so the call gets past the consent check.
  auto readOnly = files_->Add(granted(), false, true);
  ASSERT_TRUE(readOnly);
  auto f = frame("local_write_file", {{"path", "r.txt"}, {"content", "x"}});
  f.GrantID = readOnly->ID;
  EXPECT_EQ(files_->Execute(Context::background(), f).Error, "directory_read_only");
  EXPECT_EQ(writeFile("big.txt", std::string(131073, 'a')).Error, "content_too_large");
  // Exactly at the limit, and the only write here that succeeds; its receipt is the single journal
  // entry counted at the end.
  EXPECT_EQ(writeFile("ok.txt", std::string(131072, 'a')).Status, "completed");
  // A missing parent directory is not created for the caller.
  EXPECT_EQ(writeFile("new/file.txt", "x").Error, "path_unavailable");
  EXPECT_EQ(writeFile("out.pdf", "x").Error, "output_format_not_supported");
  // The rows have two and three fields, which is enough to refuse the content before a file
  // appears.
  EXPECT_EQ(writeFile("bad.csv", "a,b\n1,2,3\n").Error, "invalid_csv");
  EXPECT_FALSE(fs::exists(granted() / "r.txt"));
  EXPECT_FALSE(fs::exists(granted() / "bad.csv"));
  // Refused writes leave no receipt.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path() / "journal" / kDevice),
                          fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace kestrune::files::test
