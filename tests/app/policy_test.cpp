// The organisation's policy: the table of documents (each key's effect, and
// every way a document is refused with its first error), registry values,
// and the file's ownership and mode rules on a real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app/policy.h"
#include "base/file_io.h"
#include "base/random.h"
#include "platform/managed_policy.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::app;
namespace fs = std::filesystem;

namespace {

// Checks how a policy becomes effective settings or a refusal, for a JSON document, for
// registry-style values and for a real file. The first two are handed to policyState already read,
// with a fixed home directory so that "~" expands predictably. The file tests go through
// loadPolicy and printPolicy and change owners, modes and links on disk between loads. A source
// that is absent means no policy, while one that is broken or not trusted gives an invalid state
// that refuses sign-in. The tests on trusted files need root and skip without it; the last test
// runs as any user.
const fs::path kHome = "/home/employee";

// fromValues keeps its default, so the document text is used and not the list of values.
platform::PolicyContent fileContent(const std::string& document) {
  platform::PolicyContent content;
  content.present = true;
  content.document = document;
  return content;
}

// kind tells the reader which of the members text, number and texts holds the value, so the two
// must be set together.
platform::PolicyValue text(const char* name, const char* value) {
  platform::PolicyValue v;
  v.name = name;
  v.kind = platform::PolicyValue::Kind::Text;
  v.text = value;
  return v;
}
// Also used for booleans, which these values express as the numbers 0 and 1.
platform::PolicyValue number(const char* name, std::int64_t value) {
  platform::PolicyValue v;
  v.name = name;
  v.kind = platform::PolicyValue::Kind::Number;
  v.number = value;
  return v;
}
platform::PolicyValue texts(const char* name, std::vector<std::string> values) {
  platform::PolicyValue v;
  v.name = name;
  v.kind = platform::PolicyValue::Kind::TextList;
  v.texts = std::move(values);
  return v;
}

PolicyState stateOf(const std::string& document) {
  return policyState("/etc/kestrune/policy.json", fileContent(document), kHome);
}

// error is the start of the expected message. Where the rest comes from the JSON parser or the
// address check, as in "not JSON: " and "companyUrl: ", the entry stops there, so their wording
// may change.
struct Refused {
  const char* document;
  const char* error;
};

}  // namespace

// Besides the message, each case checks the consequences, so a new kind of error cannot be added
// that reports well but leaves the policy usable.
TEST(Policy, EveryWayADocumentIsRefusedNamesItsFirstError) {
  // Keys are judged in the order of the document, with unknown names and wrong types in the same
  // pass. With "bogus" before a bad localTasks the unknown key is reported, and with the two
  // swapped it is localTasks. Array positions count from 0, so the empty path in ["/srv", ""] is
  // grantRoots[1]. A number out of range is quoted, as in "found -3", while a value of the wrong
  // type is described by its type.
  const Refused cases[] = {
      {"{\"autostart\": tru", "not JSON: "},
      {"[]", "not a JSON object"},
      {"\"companyUrl\"", "not a JSON object"},
      {R"({"companyURL": "https://corp.example"})", "unknown key \"companyURL\""},
      {R"({"autostart": true, "bogus": 1, "localTasks": "no"})", "unknown key \"bogus\""},
      {R"({"localTasks": "no", "bogus": 1})", "localTasks: expected true or false, found a string"},
      {R"({"companyUrl": 8443})", "companyUrl: expected a server address, found an integer"},
      {R"({"companyUrl": "ftp://corp.example"})", "companyUrl: "},
      {R"({"allowRemember": "false"})", "allowRemember: expected true or false, found a string"},
      {R"({"allowRemember": 0})", "allowRemember: expected true or false, found an integer"},
      {R"({"grantRoots": "/srv"})", "grantRoots: expected an array of paths, found a string"},
      {R"({"grantRoots": ["relative/dir"]})", "grantRoots[0]: not an absolute path"},
      {R"({"grantRoots": ["/srv", ""]})", "grantRoots[1]: empty path"},
      {R"({"denyGrantPaths": ["/srv", 1]})",
       "denyGrantPaths[1]: expected a path, found an integer"},
      {R"({"denyGrantPaths": {"path": "/srv"}})",
       "denyGrantPaths: expected an array of paths, found an object"},
      {R"({"localTasks": null})", "localTasks: expected true or false, found null"},
      {R"({"localTaskIsolation": "strict"})",
       "localTaskIsolation: expected \"required\" or \"default\", found \"strict\""},
      {R"({"localTaskIsolation": true})",
       "localTaskIsolation: expected \"required\" or \"default\", found a boolean"},
      {R"({"notifyAgentWrites": "yes"})",
       "notifyAgentWrites: expected true or false, found a string"},
      {R"({"journalRetentionDays": 0})",
       "journalRetentionDays: expected an integer from 1 to 36500, found 0"},
      {R"({"journalRetentionDays": -3})",
       "journalRetentionDays: expected an integer from 1 to 36500, found -3"},
      {R"({"journalRetentionDays": 7.5})",
       "journalRetentionDays: expected an integer from 1 to 36500, found 7.5"},
      {R"({"journalRetentionDays": "30"})",
       "journalRetentionDays: expected an integer from 1 to 36500, found a string"},
      {R"({"autostart": [true]})", "autostart: expected true or false, found an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    PolicyState s = stateOf(c.document);
    // Fatal, because the following lines dereference the error.
    ASSERT_TRUE(s.invalid());
    EXPECT_TRUE(s.error->starts_with(c.error)) << *s.error;
    // Fail closed: nothing is unlocked by a broken policy, and nobody signs in.
    EXPECT_TRUE(s.lockedSettings().empty());
    // Without a localTasks key a valid policy allows local tasks; an invalid one has to answer no,
    // since the key may be the part that could not be read.
    EXPECT_FALSE(s.localTasksAllowed());
    auto usable = s.usable();
    ASSERT_FALSE(usable);
    // The full message names the source and the error once in each language, so the error text
    // appears twice.
    EXPECT_EQ(usable.error().message(),
              "无法读取组织策略（/etc/kestrune/policy.json）：" + *s.error +
                  " / The organization's policy could not be read (/etc/kestrune/policy.json): " +
                  *s.error);
  }
}

TEST(Policy, HomeIsNeededForATildePath) {
  PolicyState s =
      policyState("policy", fileContent(R"({"grantRoots": ["~/Projects"]})"), fs::path());
  ASSERT_TRUE(s.invalid());
  EXPECT_EQ(*s.error, "grantRoots[0]: \"~\" but the home directory is unknown");
}

TEST(Policy, EachKeyHasItsEffect) {
  // Several values are written loosely on purpose, with no scheme, a trailing slash and a bare
  // "~", to show the form they are stored in.
  PolicyState s = stateOf(R"({
    "companyUrl": "corp.example:8443",
    "allowRemember": false,
    "grantRoots": ["~/Projects", "/srv/share/", "~"],
    "denyGrantPaths": ["~/Projects/secret"],
    "localTasks": false,
    "localTaskIsolation": "required",
    "notifyAgentWrites": true,
    "journalRetentionDays": 90,
    "autostart": true
  })");
  // The streamed part is evaluated when the assertion fails, and there is an error to dereference
  // in exactly that case.
  ASSERT_FALSE(s.invalid()) << *s.error;
  EXPECT_TRUE(s.present);
  EXPECT_TRUE(s.usable());
  const Policy& p = s.policy;
  // An address without a scheme is taken as https; the port is kept.
  EXPECT_EQ(p.companyUrl, "https://corp.example:8443");
  // "~/Projects" becomes /home/employee/Projects, "/srv/share/" loses its slash and "~" is the
  // home itself. The order of the document is kept.
  EXPECT_EQ(p.grantRoots, (std::vector<fs::path>{kHome / "Projects", "/srv/share", kHome}));
  EXPECT_EQ(p.denyGrantPaths, (std::vector<fs::path>{kHome / "Projects/secret"}));

  // The settings it fixes, by their key in the settings record.
  EXPECT_EQ(toJson(s.lockedSettings()),
            R"({"autostart":true,"companyUrl":"https://corp.example:8443","companyRemember":false,)"
            R"("localTaskIsolation":"on","notifyAgentWrites":true})");
  EXPECT_FALSE(s.rememberAllowed());
  EXPECT_FALSE(s.localTasksAllowed());
  EXPECT_TRUE(s.isolationRequired());

  // The server: typed forms of the fixed one pass, any other is refused.
  EXPECT_TRUE(s.checkServer("corp.example:8443"));
  EXPECT_TRUE(s.checkServer("https://corp.example:8443"));
  auto other = s.checkServer("https://corp-example.evil:8443");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kManagedByOrganization);
  // Same host and port, but http is a different server. An empty address is refused too and not
  // read as the fixed one.
  EXPECT_FALSE(s.checkServer("http://corp.example:8443"));
  EXPECT_FALSE(s.checkServer(""));

  // The retention is a minimum; keeping every receipt stays allowed.
  EXPECT_EQ(s.journalRetentionDays(30), 90);
  EXPECT_EQ(s.journalRetentionDays(365), 365);
  EXPECT_EQ(s.journalRetentionDays(0), 0);

  // The values as in force, for --policy.
  EXPECT_EQ(toJson(policyToJson(p)),
            R"({"companyUrl":"https://corp.example:8443","allowRemember":false,)"
            R"("grantRoots":["/home/employee/Projects","/srv/share","/home/employee"],)"
            R"("denyGrantPaths":["/home/employee/Projects/secret"],"localTasks":false,)"
            R"("localTaskIsolation":"required","notifyAgentWrites":true,)"
            R"("journalRetentionDays":90,"autostart":true})");
}

TEST(Policy, KeysLeftOutFixNothing) {
  // The second document names two keys with their permissive values, which must not lock the
  // settings: the employee may still choose.
  for (const char* doc : {"{}", R"({"allowRemember": true, "localTaskIsolation": "default"})"}) {
    SCOPED_TRACE(doc);
    PolicyState s = stateOf(doc);
    ASSERT_FALSE(s.invalid());
    EXPECT_TRUE(s.lockedSettings().empty());
    EXPECT_TRUE(s.rememberAllowed());
    EXPECT_TRUE(s.localTasksAllowed());
    EXPECT_FALSE(s.isolationRequired());
    EXPECT_TRUE(s.checkServer("https://anything.example"));
    // Without a minimum the desktop's own value comes back unchanged.
    EXPECT_EQ(s.journalRetentionDays(30), 30);
  }
  // No policy at all is the same, and says so.
  PolicyState none = policyState("/etc/kestrune/policy.json", platform::PolicyContent{}, kHome);
  // present is what tells no policy from an empty one; "{}" has the same effects but counts as
  // present.
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.invalid());
  EXPECT_TRUE(none.lockedSettings().empty());
}

TEST(Policy, PagesSeeTheManagedKeysAndTheError) {
  json::object plain;
  // Without a policy the page's object gets no new key, not even an empty list.
  addPolicyView(plain, PolicyState{});
  EXPECT_TRUE(plain.empty());
  json::object o;
  addPolicyView(o, stateOf(R"({"autostart": false, "allowRemember": false})"));
  // The list holds names without values, so a setting fixed to false is listed like one fixed to
  // true.
  EXPECT_EQ(toJson(o), R"({"managed":["autostart","companyRemember"]})");
  json::object broken;
  PolicyState invalid = stateOf("{");
  addPolicyView(broken, invalid);
  // An invalid policy locks no settings, so the page receives the reason and no list.
  EXPECT_FALSE(broken.contains("managed"));
  EXPECT_EQ(broken.at("policyError"), json::value(invalid.errorText()));
}

TEST(Policy, RegistryValuesStandForTheirKeys) {
  platform::PolicyContent content;
  content.present = true;
  // Selects the list of values; the document member stays empty here.
  content.fromValues = true;
  content.values = {
      text("companyUrl", "https://corp.example"),
      number("allowRemember", 0),
      number("autostart", 1),
      texts("grantRoots", {"/srv/a", "/srv/b"}),
      number("journalRetentionDays", 14),
  };
  PolicyState s = policyState("HKEY_LOCAL_MACHINE\\Software\\Policies\\kestrune", content, kHome);
  ASSERT_FALSE(s.invalid()) << *s.error;
  EXPECT_EQ(s.policy.companyUrl, "https://corp.example");
  // The numbers are converted by the key's type: 0 is false, 1 is true, and journalRetentionDays
  // keeps its 14.
  EXPECT_EQ(s.policy.allowRemember, false);
  EXPECT_EQ(s.policy.autostart, true);
  EXPECT_EQ(s.policy.grantRoots, (std::vector<fs::path>{"/srv/a", "/srv/b"}));
  EXPECT_EQ(s.policy.journalRetentionDays, 14);

  // A DWORD other than 0 or 1 is no boolean; an unknown value name is refused.
  content.values = {number("localTasks", 2)};
  EXPECT_EQ(policyState("key", content, kHome).error,
            "localTasks: expected true or false, found an integer");
  // Key names are compared exactly, so "LocalTasks" is not "localTasks". An error is better than a
  // setting that silently has no effect.
  content.values = {number("LocalTasks", 0)};
  EXPECT_EQ(policyState("key", content, kHome).error, "unknown key \"LocalTasks\"");
}

TEST(Policy, AnUnreadableSourceIsInvalid) {
  Result<platform::PolicyContent> broken = fail("/etc/kestrune: writable by group or others");
  PolicyState s = policyState("/etc/kestrune/policy.json", broken, kHome);
  // A source that could not be read counts as present. Treated as absent, a damaged policy would
  // lift the restrictions it was meant to impose.
  EXPECT_TRUE(s.present);
  ASSERT_TRUE(s.invalid());
  EXPECT_EQ(*s.error, "/etc/kestrune: writable by group or others");
}

// ---- The file on disk -------------------------------------------------------

namespace {

// A policy folder in the build tree: a chain of directories owned by root and
// writable by nobody else, as /etc is, which a temporary folder never is.
class PolicyFile : public ::testing::Test {
 protected:
  // The skip ends SetUp and the test body does not run, but TearDown still does. top_ is therefore
  // assigned after both checks and stays empty when a test is skipped.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the policy counts only when root owns it";
    fs::path base = KESTRUNE_TRUSTED_TEST_DIR;
    // Asks the production reader about a file that should not exist. A clean "absent" answer is
    // needed to go on; an error or a present file means that the tests below could not be relied
    // on here.
    if (auto r = platform::readManagedPolicy((base / "probe-absent" / "policy.json").string());
        !r || r->present)
      GTEST_SKIP() << "the build tree is not owned by root or is writable by others";
    top_ = base / ("policy-" + randomHex(6));
    dir_ = top_ / "kestrune";
    fs::create_directories(dir_);
    // Set explicitly, because new directories are subject to the umask: with 0002 they would be
    // 0775, which the reader refuses as writable by the group.
    fs::permissions(top_, fs::perms(0755));
    fs::permissions(dir_, fs::perms(0755));
    file_ = dir_ / "policy.json";
  }
  // The error_code overload does not throw for a failed removal, so cleaning up cannot hide the
  // test's own result.
  void TearDown() override {
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  // The mode is set once more after writing, so that the file ends up with exactly the bits the
  // test asked for.
  void write(const std::string& text, unsigned mode = 0644) {
    ASSERT_TRUE(writeFileAtomic(file_, text, mode));
    fs::permissions(file_, fs::perms(mode));
  }
  // Goes back to the disk on each call, which is why the tests can alter the file or its folders
  // and simply load again.
  PolicyState load() { return loadPolicy(file_.string()); }

  // Two directory levels of our own, so that a test can spoil the direct parent or the one above
  // it without touching the build tree.
  fs::path top_, dir_, file_;
};

}  // namespace

TEST_F(PolicyFile, ARootOwnedFileIsInForce) {
  write(R"({"companyUrl": "https://corp.example", "allowRemember": false})");
  PolicyState s = load();
  EXPECT_EQ(s.source, file_.string());
  ASSERT_FALSE(s.invalid()) << *s.error;
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.policy.companyUrl, "https://corp.example");
}

TEST_F(PolicyFile, NoFileIsNoPolicyEvenBelowAWritableDirectory) {
  EXPECT_FALSE(load().present);
  // Directory modes matter once there is a file to trust. Otherwise a machine without a policy
  // would refuse sign-in because of a loose folder.
  fs::permissions(dir_, fs::perms(0777));
  PolicyState s = load();
  EXPECT_FALSE(s.present);
  EXPECT_FALSE(s.invalid());
}

// One property is spoilt at a time and put back before the next, so each message can be traced to
// a single cause.
TEST_F(PolicyFile, OwnershipAndModesThatDoNotCount) {
  write("{}");
  ASSERT_FALSE(load().invalid());

  // 0664 adds the write bit of the group and 0646 that of others; either one is enough to refuse
  // the file.
  fs::permissions(file_, fs::perms(0664));
  EXPECT_EQ(load().error, file_.string() + ": writable by group or others");
  fs::permissions(file_, fs::perms(0646));
  EXPECT_EQ(load().error, file_.string() + ": writable by group or others");
  fs::permissions(file_, fs::perms(0644));

  ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(load().error, file_.string() + ": owned by uid 65534, not by root");
  ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);

  // The file is in order again, so the message has to name the directory: whoever can write there
  // can replace the file.
  fs::permissions(dir_, fs::perms(0775));
  EXPECT_EQ(load().error, dir_.string() + ": writable by group or others");
  fs::permissions(dir_, fs::perms(0755));
  // An ancestor further up counts too, since its owner could swap the whole folder below it.
  ASSERT_EQ(::chown(top_.c_str(), 65534, 0), 0);
  EXPECT_EQ(load().error, top_.string() + ": owned by uid 65534, not by root");
  ASSERT_EQ(::chown(top_.c_str(), 0, 0), 0);
  // With everything restored the policy loads again, so the refusals came from the changes and not
  // from a leftover.
  EXPECT_FALSE(load().invalid());
}

TEST_F(PolicyFile, LinksAndOtherKindsDoNotCount) {
  // The target has root's ownership and mode 0644, so nothing but the link itself can be the
  // reason for the refusal.
  fs::path real = top_ / "real.json";
  ASSERT_TRUE(writeFileAtomic(real, "{}", 0644));
  fs::create_symlink(real, file_);
  EXPECT_EQ(load().error, file_.string() + ": is a symbolic link");
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(load().error, file_.string() + ": not a regular file");
  fs::remove(file_);

  fs::path linked = top_ / "linked";
  // The same rule one level up: the file and the real folder are in order, but the path given
  // passes through a link, and the link is what the message names.
  fs::create_directory_symlink(dir_, linked);
  write("{}");
  EXPECT_EQ(loadPolicy((linked / "policy.json").string()).error,
            linked.string() + ": is a symbolic link");
}

TEST_F(PolicyFile, TheTableOfDocumentsHoldsForTheFileToo) {
  // Each write replaces the document while owner and mode stay good, so the errors come from the
  // contents.
  write("not json");
  EXPECT_TRUE(load().error->starts_with("not JSON: "));
  write(R"({"grantRoot": ["/srv"]})");
  EXPECT_EQ(load().error, "unknown key \"grantRoot\"");
  write(R"({"localTasks": "false"})");
  EXPECT_EQ(load().error, "localTasks: expected true or false, found a string");
}

TEST_F(PolicyFile, PrintPolicyShowsSourceValuesOrTheError) {
  std::ostringstream none;
  // Returns 0 for no policy, for one in force and for an invalid one; the state line tells them
  // apart.
  EXPECT_EQ(printPolicy(none, file_.string()), 0);
  EXPECT_EQ(none.str(), "source: " + file_.string() + "\nstate: no policy\n");

  // The values are printed as they apply, with https added and the slash removed, and in a fixed
  // order: autostart comes last although the document starts with it.
  write(R"({"autostart": true, "companyUrl": "corp.example", "grantRoots": ["/srv/share/"]})");
  std::ostringstream inForce;
  EXPECT_EQ(printPolicy(inForce, file_.string()), 0);
  EXPECT_EQ(inForce.str(), "source: " + file_.string() +
                               "\nstate: in force\ncompanyUrl: \"https://corp.example\"\n"
                               "grantRoots: [\"/srv/share\"]\nautostart: true\n");

  // The contents are still valid, but the values are left out and the error takes their place,
  // because none of them is in force.
  fs::permissions(file_, fs::perms(0666));
  std::ostringstream invalid;
  EXPECT_EQ(printPolicy(invalid, file_.string()), 0);
  EXPECT_EQ(invalid.str(), "source: " + file_.string() +
                               "\nstate: invalid (sign-in is refused)\nerror: " + file_.string() +
                               ": writable by group or others\n");
}

// Without root or a trusted tree: a file of an ordinary folder never counts.
TEST(PolicyFileAnywhere, AFileInATemporaryFolderIsNotTrusted) {
  test::TempDir dir;
  fs::path file = dir.path() / "policy.json";
  // Absence is reported as no policy here too, before the place is judged. The same path becomes
  // an error once the file exists.
  EXPECT_FALSE(loadPolicy(file.string()).present);
  ASSERT_TRUE(writeFileAtomic(file, "{}", 0644));
  PolicyState s = loadPolicy(file.string());
  ASSERT_TRUE(s.invalid());
  // The temporary folder's parent is writable by everyone; not root's, when
  // the test does not run as root.
  EXPECT_TRUE(s.error->ends_with(": writable by group or others") ||
              s.error->ends_with(", not by root"))
      << *s.error;
  // A relative path would depend on the working directory, so it is an error and not "no policy".
  EXPECT_EQ(loadPolicy("relative/policy.json").error,
            "relative/policy.json: not an absolute file path");
}
