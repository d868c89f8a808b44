// The desktop with an organisation's policy in force: locked settings are
// managed and refuse changes, the server is fixed, remember-me is off, grants
// keep to the policy and the built-in denials, local tasks are refused, and a
// policy that could not be read refuses sign-in.
#include <gtest/gtest.h>

#include "app/login_flow.h"
#include "app/policy.h"
#include "app_harness.h"
#include "company_session.h"
#include "platform/managed_policy.h"
#include "runtime_fixture.h"

using namespace kestrune;
using namespace kestrune::app;
using test::AppHarness;
using test::CompanyFixture;
using test::eventually;
namespace fs = std::filesystem;

namespace {

// Runs the assembled desktop with an in-memory policy document in its configuration and checks
// both what the windows are told and what state is left behind. A configuration callback places
// the parsed policy in AppConfig, and the tests then make the calls a page would make, as a method
// name with a JSON array of arguments. A call answers with JSON text, "null" for success without a
// value, or "error: " and a message. The device panel tests must sign in and pair before they ask
// for a grant. Local tasks and the workspace folder have request channels of their own, so their
// refusals are checked there separately.
std::shared_ptr<const PolicyState> policyOf(const std::string& document) {
  platform::PolicyContent content;
  // Content whose present flag is not set counts as no policy, whatever else it holds.
  content.present = true;
  content.document = document;
  // Stays empty when HOME is unset. That matters for paths starting with "~", and the documents
  // below use absolute ones.
  fs::path home;
  if (const char* h = getenv("HOME")) home = h;
  // The document is handed over already read, so the path here serves as the source's name, which
  // the refusal of an invalid policy quotes.
  return std::make_shared<PolicyState>(policyState("/etc/kestrune/policy.json", content, home));
}

const std::string kManaged = "error: " + std::string(kManagedByOrganization);

// The call takes a single object inside the argument array. The remember flag is the caller's
// wish, which the policy may overrule.
std::string loginArgs(const std::string& address, bool remember) {
  json::object input;
  input["address"] = address;
  input["username"] = "demo";
  input["password"] = "demo-password";
  input["captcha_token"] = "";
  input["remember"] = remember;
  return toJson(json::array{input});
}

// A reply such as "error: ..." is not JSON and fails the expectation with its text. ASSERT cannot
// be used in a function that returns a value, so an empty object is returned and a later at() on
// it throws.
json::object object(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::object();
}

}  // namespace

// The stored settings and the environment both name another server, so each of the two would show
// if it took precedence over the policy.
TEST(PolicyApp, LockedSettingsAreManagedAndRefuseChanges) {
  AppHarness h(
      [](AppConfig& c) {
        c.policy = policyOf(
            R"({"autostart": true, "companyUrl": "https://corp.example", "allowRemember": false})");
      },
      // What the employee (or anyone) stored differs; the policy wins.
      R"({"locale":"en","autostart":false,"companyUrl":"https://look-alike.example","companyRemember":true})");
  setenv("KESTRUNE_COMPANY_URL", "https://look-alike.example", 1);
  EXPECT_EQ(h.app->companyURL(), "https://corp.example");
  h.start();
  // Polled, so that the test does not depend on start() having made the entry by the time it
  // returns.
  EXPECT_TRUE(eventually([&] { return h.fake->autostart.load(); }));

  auto shown = object(h.call("GetSettingsStatus", "[]", h.prefs()));
  // The list uses the names of the settings, not of the policy: allowRemember false appears as
  // companyRemember.
  EXPECT_EQ(toJson(shown.at("managed")), R"(["autostart","companyUrl","companyRemember"])");
  EXPECT_EQ(shown.at("autostart"), json::value(true));
  EXPECT_EQ(shown.at("companyUrl"), json::value("https://corp.example"));
  EXPECT_FALSE(shown.contains("companyRemember"));
  EXPECT_FALSE(shown.contains("policyError"));
  EXPECT_EQ(companyServerURL(h.app->GetSettings()), "https://corp.example");

  // Switching a managed setting is refused and changes nothing, also not
  // the system's start-at-login entry.
  int calls = h.fake->autostartCalls;
  // The page sends back the whole object it was shown, so the managed keys come along with each
  // save and have to be compared with the value in force.
  json::object next = shown;
  next["autostart"] = false;
  EXPECT_EQ(h.call("SaveSettings", toJson(json::array{next}), h.prefs()), kManaged);
  // The count was taken after start-up, so equality means that the refused save did not reach the
  // system, not even to write the same value again.
  EXPECT_EQ(h.fake->autostartCalls, calls);
  EXPECT_TRUE(h.fake->autostart);
  EXPECT_TRUE(h.app->GetSettings().Autostart);

  // What is not managed still saves.
  next["autostart"] = true;
  next["minimizeToTray"] = false;
  auto saved = object(h.call("SaveSettings", toJson(json::array{next}), h.prefs()));
  EXPECT_EQ(saved.at("minimizeToTray"), json::value(false));
  EXPECT_EQ(saved.at("autostart"), json::value(true));

  // Removed outside the desktop, the entry is put back.
  h.fake->autostart = false;
  // No save and no restart lies between the removal and this call; asking for the status has to be
  // enough to restore the entry.
  auto status = object(h.call("GetSettingsStatus", "[]", h.prefs()));
  EXPECT_EQ(status.at("autostart"), json::value(true));
  EXPECT_TRUE(h.fake->autostart);

  // No remember-me: the stored one is never used to resume.
  h.app->boot();
  // The stored settings have companyRemember true, so the empty origin shows the policy overruling
  // them.
  EXPECT_EQ(h.app->login().resumeOrigin(), "");
  EXPECT_TRUE(h.app->login().loginVisible());
  unsetenv("KESTRUNE_COMPANY_URL");
}

TEST(PolicyApp, TheFixedServerIsTheOnlyOneAndRememberMeIsOff) {
  test::DevServer server;
  // A second running server, so that a refusal cannot be mistaken for a failure to connect.
  test::DevServer other;
  AppHarness h([&](AppConfig& c) {
    // The address is known once the server runs, so it is spliced between two raw strings, the
    // first ending in an opening quote and the second starting with the closing one.
    c.policy = policyOf(R"({"companyUrl": ")" + server.root() + R"(", "allowRemember": false})");
  });
  h.start();
  auto settings = object(h.call("GetSettings", "[]", h.main()));
  EXPECT_EQ(settings.at("companyUrl"), json::value(server.root()));

  // Another server, typed or chosen, is refused before anything is asked of it.
  EXPECT_EQ(h.call("SaveLoginAddress", toJson(json::array{json::value(other.root())}), h.main()),
            kManaged);
  EXPECT_EQ(h.call("LoginCompany", loginArgs(other.root(), false), h.main()), kManaged);
  EXPECT_EQ(h.call("GetLoginConfig", toJson(json::array{json::value(other.root())}), h.main()),
            kManaged);
  EXPECT_EQ(h.call("ConfigureCompany", toJson(json::array{json::value(other.root())}), h.panel()),
            kManaged);
  EXPECT_EQ(h.app->companyURL(), server.root());
  // Saving the fixed address is no change of server and succeeds, so the sign-in page can send its
  // address field as usual.
  EXPECT_EQ(h.call("SaveLoginAddress", toJson(json::array{json::value(server.root())}), h.main()),
            "null");

  // The fixed server signs in; the remember-me the page asked for is dropped,
  // so the token stays in the window's session storage.
  EXPECT_EQ(h.call("LoginCompany", loginArgs(server.root(), true), h.main()), "null");
  auto handoff = h.app->login().pendingHandoff();
  // Stops the test here when there is no handoff, since the next line dereferences it.
  ASSERT_TRUE(handoff);
  EXPECT_FALSE(handoff->Remember);
  // The stored setting has to stay off as well, otherwise a later start could take the session for
  // a remembered one.
  EXPECT_FALSE(h.app->GetSettings().CompanyRemember);
}

TEST(PolicyApp, AnInvalidPolicyRefusesSignInAndSaysWhy) {
  test::DevServer server;
  // One misspelt key, "allowRemembr", spoils the whole document although companyUrl is well
  // formed. The state is built outside the callback so that the test can compare its text with
  // what the pages receive.
  auto policy = policyOf(R"({"companyUrl": ")" + server.root() + R"(", "allowRemembr": false})");
  ASSERT_TRUE(policy->invalid());
  AppHarness h([&](AppConfig& c) { c.policy = policy; },
               R"({"companyUrl":")" + server.root() + R"(","companyRemember":true})");
  h.start();
  std::string text = policy->errorText();
  EXPECT_NE(text.find("/etc/kestrune/policy.json"), std::string::npos);
  EXPECT_NE(text.find("unknown key \"allowRemembr\""), std::string::npos);

  // The pages get the text: the sign-in page and the preferences.
  EXPECT_EQ(object(h.call("GetSettings", "[]", h.main())).at("policyError"), json::value(text));
  EXPECT_EQ(object(h.call("GetSettingsStatus", "[]", h.prefs())).at("policyError"),
            json::value(text));

  // The address is the very one the broken document names. It is refused all the same, because no
  // part of an invalid policy is applied.
  EXPECT_EQ(h.call("LoginCompany", loginArgs(server.root(), false), h.main()), "error: " + text);
  EXPECT_EQ(h.call("ConfigureCompany", toJson(json::array{json::value(server.root())}), h.panel()),
            "error: " + text);
  EXPECT_FALSE(h.app->login().pendingHandoff());
  // A remembered session is not resumed either.
  h.app->boot();
  EXPECT_EQ(h.app->login().resumeOrigin(), "");
}

// ---- Grants ------------------------------------------------------------------

namespace {

// The fake's folder stands for the employee's choice and must be set before the call, which asks
// for it. Returns the grant as JSON or the "error: " text.
std::string grantAt(CompanyFixture& s, const fs::path& dir) {
  s.h.fake->folder = dir.string();
  return s.h.call("AddCompanyDirectory", "[false,false]", s.h.panel());
}

// An ASSERT in a helper leaves the helper, not the test that called it. After a failed pairing the
// test goes on, and its grant checks may fail as a consequence.
void pair(CompanyFixture& s) {
  ASSERT_EQ(s.h.call("PairCompany", toJson(json::array{json::value(s.server.pairingCode())}),
                     s.h.panel()),
            "null");
}

}  // namespace

TEST(PolicyApp, BuiltInDenialsOfTheDevicePanel) {
  CompanyFixture s;
  s.signIn();
  pair(s);
  fs::path data = s.h.dir.path();
  fs::path home = getenv("HOME");
  // Made if absent, so that the refusal is about the location and not about a missing directory.
  fs::create_directories(home / ".ssh");
  // The message is bilingual and names the protected path in both halves.
  auto protectedText = [](const fs::path& p) {
    return "error: 不能授权此目录：它位于受保护的位置 " + p.string() +
           " / This directory cannot be granted: it lies in the protected location " + p.string();
  };
  EXPECT_EQ(grantAt(s, data), protectedText(data));
  EXPECT_EQ(grantAt(s, home / ".ssh"), protectedText(home / ".ssh"));
  // The root contains the other protected places too, but it has a text of its own, which takes
  // precedence over the "contains" one.
  EXPECT_EQ(grantAt(s, "/"),
            "error: 不能授权系统根目录 / The system's root directory cannot be granted");
  // The data directory's parent reaches it under a visible name.
  EXPECT_EQ(grantAt(s, data.parent_path()),
            "error: 不能授权此目录：它包含受保护的位置 " + data.string() +
                " / This directory cannot be granted: it contains the protected location " +
                data.string());
  EXPECT_TRUE(s.client()->Grants().empty());

  // A sibling of the data directory is granted.
  test::TempDir sibling;
  auto grant = object(grantAt(s, sibling.path()));
  // A grant is named after the last component of its path.
  EXPECT_EQ(grant.at("name"), json::value(sibling.path().filename().string()));
  EXPECT_EQ(s.client()->Grants().size(), 1u);
}

// The denied directory team/hr lies inside the allowed root, so the denial has to win over the
// root.
TEST(PolicyApp, GrantsKeepToThePolicysRoots) {
  test::TempDir allowed, outside;
  fs::create_directories(allowed.path() / "team" / "hr");
  std::string doc = R"({"grantRoots": [")" + allowed.path().string() +
                    R"("], "denyGrantPaths": [")" + (allowed.path() / "team" / "hr").string() +
                    R"("]})";
  CompanyFixture s({}, [&](AppConfig& c) { c.policy = policyOf(doc); });
  s.signIn();
  pair(s);
  EXPECT_EQ(grantAt(s, outside.path()),
            "error: 由组织管理：只能授权以下位置中的目录：" + allowed.path().string() +
                " / Managed by your organization: only directories within " +
                allowed.path().string() + " can be granted");
  EXPECT_NE(grantAt(s, allowed.path() / "team" / "hr").find("the policy forbids granting"),
            std::string::npos);
  // team itself is not on the list, but granting it would also open team/hr below it.
  EXPECT_NE(grantAt(s, allowed.path() / "team").find("the policy forbids granting"),
            std::string::npos);
  EXPECT_TRUE(s.client()->Grants().empty());
  fs::create_directories(allowed.path() / "projects");
  // A directory within the root that neither contains nor lies in a denied path is granted, which
  // shows that the refusals above are not general.
  EXPECT_EQ(object(grantAt(s, allowed.path() / "projects")).at("name"), json::value("projects"));
}

TEST(PolicyApp, LocalTasksOffRefusesThePagesRuntimeCalls) {
  bool prepared = false;
  test::RuntimeFixtureOptions options;
  // The hook runs when the runtime package is about to be prepared, so the flag tells whether a
  // refused call got that far.
  options.beforePackage = [&] { prepared = true; };
  options.adjust = [](AppConfig& c) { c.policy = policyOf(R"({"localTasks": false})"); };
  test::RuntimeFixture f(options);
  // Asking for the status is refused like starting a task, since answering it would need the
  // runtime as well.
  for (const char* action : {"status", "start", "refresh_status"}) {
    SCOPED_TRACE(action);
    auto reply = f.reply(f.send(action, json::object{}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("error"), json::value(kLocalTasksDisabled));
  }
  EXPECT_FALSE(prepared);
  // The connection to the company is still there; the key turns off local tasks and leaves the
  // rest of the desktop working.
  EXPECT_FALSE(f.app().companyClient() == nullptr);
}

TEST(PolicyApp, TheWorkspaceFolderKeepsToThePolicyAndTheBuiltInDenials) {
  test::TempDir allowed;
  std::string doc = R"({"grantRoots": [")" + allowed.path().string() + R"("]})";
  CompanyFixture s({}, [&](AppConfig& c) { c.policy = policyOf(doc); });
  s.signIn();
  // The default folder in the home lies outside the roots: paired, but not granted.
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  const auto& state = paired.at("state").as_object();
  EXPECT_EQ(state.at("error"), json::value("directory_unavailable"));
  EXPECT_EQ(state.at("grant"), json::value(nullptr));
  EXPECT_TRUE(s.client()->Grants().empty());

  // Chosen inside the roots, it is granted; outside, or the desktop's own
  // data, it is refused and nothing changes.
  s.h.fake->folder = allowed.path().string();
  auto inside = s.ask("2", "choose");
  EXPECT_FALSE(inside.contains("error")) << toJson(inside);
  EXPECT_EQ(inside.at("state").at("path"), json::value(allowed.path().string()));
  test::TempDir outside;
  int id = 3;
  for (const fs::path& dir : {outside.path(), s.h.dir.path()}) {
    SCOPED_TRACE(dir.string());
    s.h.fake->folder = dir.string();
    // Each request gets its own id, continuing after the two used above.
    auto refused = s.ask(std::to_string(id++), "choose");
    EXPECT_EQ(refused.at("error"), json::value("directory_unavailable"));
    // The state keeps the folder chosen before, so a refused choice does not cost the employee a
    // working one.
    EXPECT_EQ(refused.at("state").at("path"), json::value(allowed.path().string()));
  }
  EXPECT_EQ(s.client()->Grants().size(), 1u);
}

TEST(PolicyApp, RequiredIsolationRefusesLocalTasksWhereTheyCannotBeIsolated) {
  for (bool canIsolate : {false, true}) {
    SCOPED_TRACE(canIsolate);
    test::RuntimeFixtureOptions options;
    options.adjust = [canIsolate](AppConfig& c) {
      c.policy = policyOf(R"({"localTaskIsolation": "required"})");
      // In the false round the check stays as the fixture provides it, and the test relies on it
      // finding no isolation.
      if (canIsolate) c.canIsolateLocalTasks = [] { return true; };
    };
    test::RuntimeFixture f(options);
    auto reply = f.reply(f.send("refresh_status", json::object{}));
    ASSERT_TRUE(reply);
    if (canIsolate)
      EXPECT_FALSE(reply->contains("error")) << toJson(*reply);
    else
      EXPECT_EQ(reply->at("error"), json::value(kIsolationUnavailable));
  }
}
