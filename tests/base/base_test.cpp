#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
namespace fs = std::filesystem;

TEST(Error, WrapPrefixesContext) {
  Error e("access denied");
  EXPECT_EQ(e.wrap("enable autostart").message(), "enable autostart: access denied");
  Result<int> r = wrapped("read autostart status", e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read autostart status: access denied");
}

TEST(Json, IndentedRecordKeepsFieldOrder) {
  json::object o;
  o["locale"] = "zh";
  o["autostart"] = false;
  o["port"] = 8088;
  o["list"] = json::array{};
  o["obj"] = json::object{};
  o["nested"] = json::array{1, "a"};
  EXPECT_EQ(toJson(o, {.indent = 2}),
            "{\n  \"locale\": \"zh\",\n  \"autostart\": false,\n  \"port\": 8088,\n"
            "  \"list\": [],\n  \"obj\": {},\n  \"nested\": [\n    1,\n    \"a\"\n  ]\n}");
  EXPECT_EQ(toJson(o), R"({"locale":"zh","autostart":false,"port":8088,"list":[],"obj":{},"nested":[1,"a"]})");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t\x01", false, R"("\n\r\t\u0001")"},
      {"<a>&", false, R"("<a>&")"},
      {"<a>&", true, R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"中文", false, "\"中文\""},
      {"bad\xFFutf8", false, R"("bad\ufffdutf8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in, c.html), c.want) << c.in;
}

TEST(Json, NumbersAndParse) {
  EXPECT_EQ(toJson(json::value(1.5)), "1.5");
  EXPECT_EQ(toJson(json::value(1e21)), "1e+21");
  EXPECT_EQ(toJson(json::value(1e-7)), "1e-7");
  EXPECT_EQ(toJson(json::value(100.0)), "100");
  EXPECT_FALSE(parseJson("{\"a\":1} x"));
  EXPECT_FALSE(parseJson("{"));
  auto v = parseJson(R"({"Locale":"en","n":2.0,"f":2.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(stringField(v->as_object(), "locale"), "en");
  EXPECT_EQ(intField(v->as_object(), "n"), 2);
  EXPECT_EQ(intField(v->as_object(), "f"), std::nullopt);
  EXPECT_EQ(boolField(v->as_object(), "locale"), std::nullopt);
}

TEST(Utf8, ValidityAndSafeCut) {
  EXPECT_TRUE(isValidUtf8("plain ascii text that is long enough"));
  EXPECT_TRUE(isValidUtf8("中文 ok"));
  EXPECT_FALSE(isValidUtf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isValidUtf8("abc\xE4\xB8"));       // truncated
  std::string s = "ab中";  // 2 + 3 bytes
  EXPECT_EQ(utf8Prefix(s, 5), s);
  EXPECT_EQ(utf8Prefix(s, 4), "ab");
  EXPECT_EQ(utf8Prefix(s, 3), "ab");
  EXPECT_EQ(utf8Prefix(s, 2), "ab");
  EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(HexAndDigest, KnownValues) {
  EXPECT_EQ(hexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(hexDecode("0g"), std::nullopt);
  EXPECT_EQ(hexDecode("abc"), std::nullopt);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto r = randomHex(24);
  EXPECT_EQ(r.size(), 48u);
  EXPECT_TRUE(isLowerHex(r));
  EXPECT_NE(r, randomHex(24));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      // Outputs of 16 to 30 characters: past the small-string buffer.
      {"user:secret", "dXNlcjpzZWNyZXQ="},
      {"sixteen bytes!!!", "c2l4dGVlbiBieXRlcyEhIQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
  EXPECT_EQ(base64EncodedSize(4), 8u);
}

TEST(FileIo, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::path p = dir.path() / "a" / "b" / "file.json";
  ASSERT_TRUE(makeDirs(p.parent_path(), 0700));
  ASSERT_TRUE(writeFileAtomic(p, "one", 0644));
  ASSERT_TRUE(writeFileAtomic(p, "two", 0644));
  EXPECT_EQ(*readFile(p), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(writeFileAtomic(dir.path() / "missing" / "x", "y"));
  auto big = readFile(p, 2);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "file too large");
  EXPECT_TRUE(readFile(p, 3));
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto root = Context::background();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(std::chrono::hours(1));
  int fired = 0;
  grandchild.onDone([&] { ++fired; });
  EXPECT_FALSE(grandchild.done());
  EXPECT_TRUE(grandchild.err().message().empty());
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(root.done());
  int late = 0;
  grandchild.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, DeadlineEndsWaits) {
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  // A child never outlives its parent's deadline.
  auto child = ctx.withTimeout(std::chrono::hours(1));
  EXPECT_TRUE(child.done());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] { ctx.cancel(); });
  ctx.wait();
  t.join();
  EXPECT_TRUE(ctx.done());
}

TEST(LogFile, LinesReachTheFileWhichRotatesAtItsCap) {
  test::TempDir dir;
  fs::path path = dir.path() / "logs" / "kestrune.log";
  ASSERT_TRUE(startLogFile(path, {.maxBytes = 200, .keep = 2}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each line is 20 bytes of stamp and 60 of text: two fit under the cap.
  for (int i = 0; i < 9; ++i) logLine("line " + std::to_string(i) + std::string(53, 'x'));
  stopLogFile();
  logLine("after the file was stopped");

  auto read = [](const fs::path& p) {
    auto text = readFile(p);
    return text ? *text : std::string("<missing>");
  };
  std::string current = read(path), older = read(fs::path(path) += ".1"),
              oldest = read(fs::path(path) += ".2");
  EXPECT_FALSE(fs::exists(fs::path(path) += ".3")) << "only two old files are kept";
  for (const std::string* text : {&current, &older, &oldest}) {
    EXPECT_LE(text->size(), 200u);
    EXPECT_NE(*text, "<missing>");
  }
  // The newest lines are in the current file, the ones before in .1 and .2;
  // the first ones were dropped with the oldest file.
  EXPECT_NE(current.find("line 8"), std::string::npos) << current;
  EXPECT_NE(older.find("line 6"), std::string::npos) << older;
  EXPECT_NE(oldest.find("line 4"), std::string::npos) << oldest;
  for (const std::string* text : {&current, &older, &oldest})
    EXPECT_EQ(text->find("line 0"), std::string::npos);
  EXPECT_EQ(current.find("after the file was stopped"), std::string::npos);
  EXPECT_TRUE(std::regex_search(current, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d line)")));
}
