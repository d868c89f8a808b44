/*
 * Covers the life of a directory grant and the JSON forms of grants and frames. The Grants tests
 * add, list, revoke and reset grants through files_, counting the one that SetUp has already
 * added. The GrantJson and FrameJson tests need no directory: they pass text through the parsers
 * and writers and compare fields, error messages or the exact output.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace kestrune::files::test {
namespace {

class Grants : public FilesFixture {};

TEST_F(Grants, SixteenAtMostAndRevokeFreesASlot) {
  // Begins with the fixture's grant, so the loop adds 15 more to reach 16.
  std::vector<Grant> added{grant_};
  for (int i = 1; i < 16; ++i) {
    auto g = files_->Add(granted(), false, false);
    ASSERT_TRUE(g);
    added.push_back(*g);
  }
  // The limit counts grants, not distinct directories: all of these point to the same one.
  auto refused = files_->Add(granted(), false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "最多授权 16 个目录 / Too many directories");
  EXPECT_EQ(files_->Grants().size(), 16u);
  files_->Revoke(added[3].ID);
  EXPECT_TRUE(files_->Add(granted(), false, false));
}

TEST_F(Grants, FieldsOfANewGrant) {
  auto g = files_->Add(granted(), false, true);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "granted");
  EXPECT_EQ(g->Version, 1);
  EXPECT_FALSE(g->Writable);
  EXPECT_TRUE(g->AllowCompany);
  EXPECT_EQ(g->ID.size(), 32u);
  EXPECT_EQ(g->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(g->ID, grant_.ID);  // the same directory twice: two grants
  EXPECT_EQ(files_->Grants().size(), 2u);
  files_->Revoke(grant_.ID);
  auto grants = files_->Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0], *g);
  // Revoking an ID that does not exist changes nothing and reports nothing.
  files_->Revoke("unknown");
  EXPECT_EQ(files_->Grants().size(), 1u);
  files_->Reset();
  EXPECT_TRUE(files_->Grants().empty());
}

TEST_F(Grants, LinkResolvedNameCutAndRootAndErrors) {
  // The grant is named after the directory the link leads to, not after the link.
  fs::create_symlink(granted(), tmp_.path() / "alias");
  auto viaLink = files_->Add(tmp_.path() / "alias", false, false);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->Name, "granted");

  std::string longName;
  // 121 two-byte characters make 242 bytes. The name is cut to 120 characters, which is 240 bytes,
  // so the limit counts characters and never splits one.
  for (int i = 0; i < 121; ++i) longName += "é";
  fs::create_directories(tmp_.path() / longName);
  auto cut = files_->Add(tmp_.path() / longName, false, false);
  ASSERT_TRUE(cut);
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "é";
  EXPECT_EQ(cut->Name, expected);

  // The root has no last path component to take a name from, so its name is the path itself.
  auto root = files_->Add("/", false, false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "/");

  auto missing = files_->Add(tmp_.path() / "missing", false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  writeBytes(tmp_.path() / "plain.txt", "x");
  auto notDir = files_->Add(tmp_.path() / "plain.txt", false, false);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "Not a directory");
}

TEST(GrantJson, ReadsBothConsentKeys) {
  struct Case {
    const char* json;
    bool ok;
    bool allow;
  };
  // Either key alone decides consent, and neither means none. When both are present they must
  // agree; a contradiction is an error even though one of them says true.
  const Case cases[] = {
      {R"({"allow_company":true,"allow_k9r":false})", false, false},
      {R"({"allow_k9r":true})", true, true},
      {R"({})", true, false},
      {R"({"allow_company":false,"allow_k9r":false})", true, false},
      {R"({"allow_company":true,"allow_k9r":true})", true, true},
      {R"({"allow_company":true})", true, true},
  };
  for (const auto& c : cases) {
    auto g = grantFromJson(std::string_view(c.json));
    ASSERT_EQ(g.has_value(), c.ok) << c.json;
    if (c.ok)
      EXPECT_EQ(g->AllowCompany, c.allow) << c.json;
    else
      EXPECT_EQ(g.error().message(), "conflicting directory consent");
  }
  // Unknown keys such as "extra" are ignored, unlike unknown arguments of a tool call.
  auto full = grantFromJson(std::string_view(
      R"({"id":"abc","name":"n","version":3,"writable":true,"extra":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ID, "abc");
  EXPECT_EQ(full->Version, 3);
  EXPECT_TRUE(full->Writable);
  EXPECT_FALSE(grantFromJson(std::string_view("{")));
}

TEST(GrantJson, WritesEveryKeyInOrder) {
  Grant g{"id1", "docs", 1, false, false};
  EXPECT_EQ(toJson(grantToJson(g)),
            R"({"id":"id1","name":"docs","version":1,"writable":false,"allow_company":false})");
  g.AllowCompany = true;
  // The channel form writes the consent under the other key and puts the keys in alphabetical
  // order; grantToJson keeps an order of its own.
  EXPECT_EQ(toJson(grantChannelJson(g)),
            R"({"allow_k9r":true,"id":"id1","name":"docs","version":1,"writable":false})");
}

TEST(FrameJson, ReadsMembersAndRefusesWrongTypes) {
  // The upper-case GRANT_VERSION still fills GrantVersion, so member names match regardless of
  // case. Members left out are no error.
  auto v = parseJson(
      R"({"type":"call","call_id":"c","owner_user_id":5,"expires_at":9,"arguments":{"path":"a"},"GRANT_VERSION":2})");
  auto f = frameFromJson(*v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, "call");
  EXPECT_EQ(f->OwnerUserID, 5);
  EXPECT_EQ(f->GrantVersion, 2);
  ASSERT_TRUE(f->Arguments);
  // Nothing is converted: a number in quotes, a fraction for a whole number, or an array where an
  // object belongs makes the whole frame fail.
  for (const char* bad : {R"({"owner_user_id":"5"})", R"({"arguments":[1]})", R"({"type":1})",
                          R"([1])", R"({"expires_at":1.5})"})
    EXPECT_FALSE(frameFromJson(*parseJson(bad))) << bad;
}

}  // namespace
}  // namespace kestrune::files::test
