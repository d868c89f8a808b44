/*
 * Checks the rules a file request meets before it may touch the disk, then the confinement that
 * still holds if those rules were passed. The first three tests work on values alone: path text to
 * a normalised path or an error code, JSON arguments to a struct, a frame to its fingerprint. The
 * NoLinks tests build real directories through the fixture, open a ConfinedRoot on the granted one
 * and ask both noLinks and the root itself about the same paths. The root is opened before links
 * are put in place, so one handle has to cope with a tree that changes under it.
 */
#include "files/path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace kestrune::files::test {
namespace {

// One row of the table: the input with its listing flag, and the outcome. When ok is false,
// expected is compared with the error's message instead of the path.
struct PathCase {
  std::string path;
  bool listing;
  std::string expected;  // the returned path, or the error code
  bool ok;
};

// Both sides of the borders are in the table: 512 characters pass and 513 do not, COM1 is reserved
// while COM0 and com10.txt are ordinary names. A reserved name counts in either case, with
// extensions behind it and as a directory, as Con.txt, x/aux.tar.gz and nul/x show. The empty path
// and "." stand for the root itself, so they are accepted for a listing, as ".", and refused for a
// file.
TEST(RelativePath, FollowsThePathRules) {
  const PathCase cases[] = {
      {"notes.txt", false, "notes.txt", true},
      {"a/b/c.docx", false, "a/b/c.docx", true},
      {"COM0", false, "COM0", true},
      {"CONSOLE", false, "CONSOLE", true},
      {"com10.txt", false, "com10.txt", true},
      {"中文/报告.xlsx", false, "中文/报告.xlsx", true},
      {"", true, ".", true},
      {".", true, ".", true},
      {"sub", true, "sub", true},
      {"", false, "invalid_relative_path", false},
      {".", false, "invalid_relative_path", false},
      {"a//b", false, "invalid_relative_path", false},
      {"a/", false, "invalid_relative_path", false},
      {"/a", false, "invalid_relative_path", false},
      {"a\\b", false, "invalid_relative_path", false},
      {"C:x", false, "invalid_relative_path", false},
      {std::string("a\0b", 3), false, "invalid_relative_path", false},
      {".git/config", false, "invalid_relative_path", false},
      {"a/..", false, "invalid_relative_path", false},
      {"../a", false, "invalid_relative_path", false},
      {"a/./b", false, "invalid_relative_path", false},
      {"name.", false, "invalid_relative_path", false},
      {"name ", false, "invalid_relative_path", false},
      {"a\tb", false, "invalid_relative_path", false},
      {"a\x7f", false, "invalid_relative_path", false},
      {"a/\x1f", false, "invalid_relative_path", false},
      {"..", true, "invalid_relative_path", false},
      {std::string(513, 'a'), false, "invalid_relative_path", false},
      {std::string(512, 'a'), false, std::string(512, 'a'), true},
      {"con", false, "reserved_path", false},
      {"Con.txt", false, "reserved_path", false},
      {"x/aux.tar.gz", false, "reserved_path", false},
      {"COM1", false, "reserved_path", false},
      {"lpt9.log", false, "reserved_path", false},
      {"nul/x", false, "reserved_path", false},
      {"prn", true, "reserved_path", false},
  };
  for (const auto& c : cases) {
    auto r = relativePath(c.path, c.listing);
    SCOPED_TRACE("path \"" + c.path + "\"");
    // Must stop the test on a mismatch: the next line reads the value or the error according to
    // c.ok, and the result holds just one of them.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.expected);
  }
}

TEST(FileArguments, IsStrictAboutKeysAndTypes) {
  // Goes through JSON text so that nulls, numbers and nested values reach fileArguments as the
  // parser makes them.
  auto parse = [](std::string_view text) -> Result<FileArguments> {
    auto v = parseJson(text);
    EXPECT_TRUE(v);
    return fileArguments(v->as_object());
  };
  // Key names match whatever their case, and a null counts as not given: operation_id ends up as
  // an empty string rather than an error.
  auto a = parse(R"({"PATH":"x.txt","Content":"c","operation_id":null})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path, "x.txt");
  EXPECT_EQ(a->Content, "c");
  EXPECT_EQ(a->OperationID, "");
  // A call with no arguments object at all is accepted too; what a tool needs is not decided here.
  EXPECT_TRUE(fileArguments(std::nullopt));
  // An unknown key is refused, not ignored, and a value of another type is not converted: 1 does
  // not become "1".
  for (const char* bad : {R"({"path":"x","mode":"w"})", R"({"path":1})", R"({"content":true})",
                          R"({"operation_id":["a"]})", R"({"path":{}})"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid_arguments");
  }
}

TEST(Fingerprint, CoversEveryMemberAndIgnoresArgumentOrder) {
  Frame f;
  f.CallID = "c";
  f.Arguments = json::object{{"path", "a"}, {"content", "b"}};
  Frame g = f;
  // A JSON object keeps its insertion order, so f and g hold the same members but would serialise
  // differently without a fixed order.
  g.Arguments = json::object{{"content", "b"}, {"path", "a"}};
  EXPECT_EQ(fingerprint(f), fingerprint(g));
  EXPECT_EQ(fingerprint(f).size(), 64u);
  Frame h = f;
  h.ExpiresAt = 1;
  EXPECT_NE(fingerprint(f), fingerprint(h));
  // Arguments left out and arguments given as an empty object are two different frames and must
  // not share a fingerprint.
  Frame n = f;
  n.Arguments.reset();
  Frame e = f;
  e.Arguments = json::object{};
  EXPECT_NE(fingerprint(n), fingerprint(e));
}

class NoLinks : public FilesFixture {};

TEST_F(NoLinks, RefusesALinkAtEveryDepth) {
  fs::create_directories(granted() / "a/b/c");
  writeBytes(granted() / "a/b/c/f.txt", "x");
  auto root = platform::ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  // The baseline: with no link in place the path passes, so a refusal in the loop below comes from
  // the link.
  EXPECT_TRUE(noLinks(*root, "a/b/c/f.txt", false));
  // A link in place of each component in turn, all pointing at a copy of the tree.
  fs::create_directories(outside() / "a/b/c");
  // The copy outside has the same layout, so a followed link would find a real file; a refusal
  // can't be put down to a path that leads nowhere.
  writeBytes(outside() / "a/b/c/f.txt", "secret");
  const std::string components[] = {"a", "a/b", "a/b/c", "a/b/c/f.txt"};
  for (const auto& comp : components) {
    SCOPED_TRACE(comp);
    fs::path real = granted() / comp;
    // For "a/b" the real directory becomes "a/b-moved" and "a/b" becomes a link to the outside
    // copy, so a/b/c/f.txt now leads outside through its second component.
    fs::path moved = granted() / (comp + "-moved");
    fs::rename(real, moved);
    fs::create_symlink(outside() / comp, real);
    auto r = noLinks(*root, "a/b/c/f.txt", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "links_not_allowed");
    // The confined open refuses it too, whatever the check said.
    EXPECT_FALSE(root->openRead("a/b/c/f.txt"));
    bool directoryLink = comp != "a/b/c/f.txt";
    // Behind a directory link the name new.txt exists nowhere, so an exclusive create can't fail
    // merely because the file is there. When f.txt is itself the link, the create is tried on the
    // link's own name.
    EXPECT_FALSE(root->createExclusive(directoryLink ? "a/b/c/new.txt" : "a/b/c/f.txt"));
    EXPECT_FALSE(fs::exists(outside() / "a/b/c/new.txt"));
    EXPECT_EQ(readBytes(outside() / "a/b/c/f.txt"), "secret");
    // Removes the link, not what it points at. It has to go before the rename, since a directory
    // can't be renamed onto a link, and the next round needs the whole tree back.
    fs::remove(real);
    fs::rename(moved, real);
  }
}

TEST_F(NoLinks, MissingPathsAndWritingFlag) {
  fs::create_directories(granted() / "d");
  auto root = platform::ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  // When writing, the last component may be absent, as the write is to create it. The same path is
  // unavailable for reading, and an absent parent directory is unavailable even for writing.
  EXPECT_TRUE(noLinks(*root, "d/new.txt", true));
  EXPECT_EQ(noLinks(*root, "d/new.txt", false).error().message(), "path_unavailable");
  EXPECT_EQ(noLinks(*root, "new/file.txt", true).error().message(), "path_unavailable");
  // A dangling link is still a link.
  fs::create_symlink(outside() / "nothing", granted() / "dangling.txt");
  // Asked with the writing flag, which lets an absent name pass. The answer shows that the link
  // itself is looked at and not its absent target.
  EXPECT_EQ(noLinks(*root, "dangling.txt", true).error().message(), "links_not_allowed");
}

TEST_F(NoLinks, ConfinedRootRefusesEscapes) {
  auto root = platform::ConfinedRoot::open(granted());
  ASSERT_TRUE(root);
  writeBytes(outside() / "canary.txt", "canary");
  for (const char* p : {"../outside/canary.txt", "/etc/passwd",
                        "../../../../../../etc/passwd"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(root->openRead(p));
    EXPECT_FALSE(root->createExclusive(p));
    EXPECT_FALSE(root->list(p, 10));
  }
  EXPECT_FALSE(root->examine(".."));
  // Refused although the path would lead back to the root: a parent step is not allowed wherever
  // it would end.
  EXPECT_FALSE(root->examine("x/.."));
}

}  // namespace
}  // namespace kestrune::files::test
