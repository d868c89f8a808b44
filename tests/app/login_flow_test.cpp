// The sign-in flow against the substitute company server: the gate, the busy
// refusal, adopting a server, the hand-off and its timer, resuming at boot.
#include <gtest/gtest.h>

#include <future>

#include "app/login_flow.h"
#include "app/page_scripts.h"
#include "app_harness.h"
#include "company/client.h"
#include "company/devserver.h"

using namespace kestrune;
using namespace kestrune::app;
using test::AppHarness;
using test::eventually;

namespace {

std::string loginArgs(const std::string& root, const std::string& password = "demo-password",
                      bool remember = false) {
  json::object o;
  o["address"] = root;
  o["username"] = "demo";
  o["password"] = password;
  o["captcha_token"] = "";
  o["remember"] = remember;
  return toJson(json::array{o});
}

std::string settingsWith(const std::string& root, bool remember) {
  json::object o;
  o["locale"] = "zh";
  o["connectionMode"] = "company";
  o["companyUrl"] = root;
  o["companyRemember"] = remember;
  return toJson(o);
}

bool isLoginPage(const std::string& url) { return url.starts_with("/login.html"); }

}  // namespace

TEST(LoginFlow, OnlyTheMainWindowShowingTheSignInPageMayUseIt) {
  test::DevServer server;
  AppHarness h;
  h.start();
  std::string args = toJson(json::array{json::value(server.root())});
  EXPECT_EQ(h.call("GetLoginConfig", args, h.panel()), "error: " + std::string(kLoginPanelRequired));
  EXPECT_EQ(h.call("GetLoginConfig", args, h.prefs()), "error: " + std::string(kLoginPanelRequired));
  EXPECT_EQ(h.call("GetLoginConfig", args, nullptr), "error: " + std::string(kLoginPanelRequired));
  EXPECT_EQ(h.call("GetLoginConfig", args, h.main()), R"({"provider":"slider"})");

  EXPECT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.panel()),
            "error: " + std::string(kLoginPanelRequired));
  EXPECT_TRUE(server.events("kind=login", 0, 0).empty());
  EXPECT_EQ(h.app->companyURL(), "");

  // Once the workspace is shown the sign-in operations are closed too.
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
  EXPECT_EQ(h.call("SaveLoginAddress", args, h.main()), "error: " + std::string(kLoginPanelRequired));
}

TEST(LoginFlow, SaveLoginAddressNormalisesAndForgetsRememberMeForANewServer) {
  AppHarness h({}, settingsWith("https://old.example", true));
  h.start();
  EXPECT_EQ(h.call("SaveLoginAddress", R"(["old.example"])", h.main()), "null");
  EXPECT_TRUE(h.app->store().get().CompanyRemember);
  EXPECT_EQ(h.call("SaveLoginAddress", R"(["new.example:8443"])", h.main()), "null");
  EXPECT_EQ(h.app->store().get().CompanyURL, "https://new.example:8443");
  EXPECT_FALSE(h.app->store().get().CompanyRemember);
  EXPECT_TRUE(h.call("SaveLoginAddress", R"(["ftp://x"])", h.main()).starts_with("error: "));
}

TEST(LoginFlow, SignInHandsTheSessionToTheWorkspaceOrigin) {
  test::DevServer server;
  AppHarness h;
  h.start();
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root(), "demo-password", true), h.main()), "null");

  EXPECT_EQ(h.app->companyURL(), server.root());
  EXPECT_TRUE(h.app->store().get().CompanyRemember);
  EXPECT_FALSE(h.app->login().loginVisible());
  auto handoff = h.app->login().pendingHandoff();
  ASSERT_TRUE(handoff);
  std::string origin = h.app->companyUIOrigin();
  EXPECT_EQ(handoff->Origin, origin);
  EXPECT_EQ(handoff->Nonce.size(), 48u);
  EXPECT_TRUE(handoff->Remember);
  EXPECT_FALSE(handoff->Token.empty());
  // The main window is at the boot address with the nonce as its fragment.
  std::string url = h.main()->url();
  EXPECT_TRUE(url.starts_with(origin + "/__kestrune_boot/")) << url;
  EXPECT_TRUE(url.ends_with("#" + handoff->Nonce)) << url;
  // The workspace origin is now navigable and the token reaches only it.
  auto origins = h.app->navigableOrigins();
  EXPECT_NE(std::find(origins.begin(), origins.end(), origin), origins.end());
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : h.scripts(h.main()))
      if (s.find(handoff->Token) != std::string::npos) return true;
    return false;
  }));

  // A completion with another nonce changes nothing; the right one ends it.
  h.emit("desktop:login-complete:" + std::string(48, 'a'), h.main());
  EXPECT_TRUE(h.app->login().pendingHandoff());
  h.emit("desktop:login-complete:" + handoff->Nonce, h.prefs());
  EXPECT_TRUE(h.app->login().pendingHandoff());
  h.emit("desktop:login-complete:" + handoff->Nonce, h.main());
  EXPECT_FALSE(h.app->login().pendingHandoff());
  // The timer then finds nothing to undo.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(isLoginPage(h.main()->url()));
}

TEST(LoginFlow, TheHandOffScriptNeverRunsOnAnotherOrigin) {
  test::DevServer server;
  AppHarness h([](AppConfig& c) { c.timings.handoff = std::chrono::seconds(30); });
  h.start();
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
  auto handoff = h.app->login().pendingHandoff();
  ASSERT_TRUE(handoff);
  h.main()->navigate("http://127.0.0.1:9/desktop-login.html#" + handoff->Nonce);
  size_t before = h.scripts(h.main()).size();
  h.app->login().installLoginHandoff();
  EXPECT_EQ(h.scripts(h.main()).size(), before);
  EXPECT_GE(h.main()->droppedScripts, 1);
}

TEST(LoginFlow, ARefusedPasswordKeepsTheSignInPage) {
  test::DevServer server;
  AppHarness h;
  h.start();
  EXPECT_EQ(h.call("LoginCompany", loginArgs(server.root(), "wrong"), h.main()),
            "error: " + std::string(company::kWrongPassword));
  EXPECT_TRUE(h.app->login().loginVisible());
  EXPECT_FALSE(h.app->login().pendingHandoff());
  EXPECT_EQ(h.app->companyURL(), "");
  // The busy flag was released: the next attempt runs.
  EXPECT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
}

TEST(LoginFlow, ASecondSignInWhileOneRunsIsRefused) {
  test::DevServer server;
  AppHarness h;
  h.start();
  json::object slow;
  slow["path"] = "/api/auth/login";
  slow["delay"] = 2;
  server.control("POST", "/_control/next", slow);
  auto first = std::async(std::launch::async,
                          [&] { return h.call("LoginCompany", loginArgs(server.root()), h.main()); });
  // The server holds the request before its handler records it, so the
  // override's own record is the sign that the first sign-in is in flight;
  // the login record would only appear once the delay is over.
  ASSERT_TRUE(eventually([&] { return !server.events("kind=override", 0, 0).empty(); }));
  EXPECT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()),
            "error: " + std::string(kLoginBusy));
  EXPECT_EQ(first.get(), "null");
  EXPECT_EQ(server.events("kind=login", 0, 0).size(), 1u);
}

TEST(LoginFlow, AHandOffThatIsNotTakenReturnsToTheSignInPage) {
  test::DevServer server;
  AppHarness h;
  h.start();
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
  EXPECT_FALSE(isLoginPage(h.main()->url()));
  ASSERT_TRUE(eventually([&] { return isLoginPage(h.main()->url()); }));
  EXPECT_EQ(h.main()->url(), "/login.html");
  EXPECT_TRUE(h.app->login().loginVisible());
  EXPECT_FALSE(h.app->login().pendingHandoff());
}

TEST(LoginFlow, AnOlderTimerNeverUndoesANewerHandOff) {
  test::DevServer server;
  AppHarness h([](AppConfig& c) { c.timings.handoff = std::chrono::milliseconds(700); });
  h.start();
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
  auto first = h.app->login().pendingHandoff();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // The employee is back on the sign-in page (say, the hand-off page failed) and signs in again.
  h.app->login().showLogin(false);
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
  auto second = h.app->login().pendingHandoff();
  ASSERT_TRUE(second);
  ASSERT_NE(first, second);
  // The first timer fires around 700 ms, the second around 1050 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(h.app->login().pendingHandoff(), second);
  EXPECT_FALSE(isLoginPage(h.main()->url()));
  ASSERT_TRUE(eventually([&] { return isLoginPage(h.main()->url()); }));
}

TEST(LoginFlow, SigningInAgainKeepsTheLocalUIServerOfTheSameServerOnly) {
  test::DevServer a, b;
  AppHarness h;
  h.start();
  ASSERT_EQ(h.call("LoginCompany", loginArgs(a.root()), h.main()), "null");
  auto firstClient = h.app->companyClient();
  std::string firstOrigin = h.app->companyUIOrigin();

  // Same server, forced: a new client, the same local UI server.
  h.app->login().showLogin(false);
  ASSERT_EQ(h.call("LoginCompany", loginArgs(a.root()), h.main()), "null");
  EXPECT_NE(h.app->companyClient(), firstClient);
  EXPECT_EQ(h.app->companyUIOrigin(), firstOrigin);

  // Not forced and the same server: nothing is replaced.
  auto current = h.app->companyClient();
  ASSERT_TRUE(h.app->login().rememberCompany(a.root(), company::NewClient(), false));
  EXPECT_EQ(h.app->companyClient(), current);

  // Another server: the local UI server of the old one is closed and the
  // page connection renewed.
  h.app->pageScripts().installConnectionPanel();
  std::string nonce = h.app->workspaceNonce();
  ASSERT_EQ(nonce.size(), 48u);
  ASSERT_TRUE(h.app->login().rememberCompany(b.root(), company::NewClient(), false));
  EXPECT_NE(h.app->companyClient(), current);
  EXPECT_EQ(h.app->companyURL(), b.root());
  EXPECT_EQ(h.app->companyUIOrigin(), "");
  // (a page-script cycle may already have drawn the next one)
  EXPECT_NE(h.app->workspaceNonce(), nonce);
  EXPECT_EQ(h.app->store().get().CompanyURL, b.root());
}

TEST(LoginFlow, ShowingTheSignInPageRevokesAPairedDevice) {
  test::DevServer server;
  AppHarness h;
  h.start();
  ASSERT_EQ(h.call("LoginCompany", loginArgs(server.root()), h.main()), "null");
  auto client = h.app->companyClient();
  ASSERT_TRUE(client->Pair(Context::background().withTimeout(std::chrono::seconds(10)), server.root(),
                           server.pairingCode(), "test", "windows"));
  ASSERT_TRUE(eventually([&] { return client->Status().State == "online"; }));
  std::string device = client->Status().DeviceID;

  h.emit("desktop:show-login", h.main());
  EXPECT_EQ(h.main()->url(), "/login.html?server=1");
  EXPECT_NE(h.app->companyClient(), client);
  EXPECT_EQ(h.app->companyClient()->Status().State, "unpaired");
  auto state = server.control("GET", "/_control/state");
  bool revoked = false;
  for (const auto& d : state.at("devices").as_array())
    if (d.at("device_id").as_string() == device) revoked = d.at("revoked").as_bool();
  EXPECT_TRUE(revoked);
  // The local UI server keeps running.
  EXPECT_NE(h.app->companyUIOrigin(), "");
}

TEST(LoginFlow, ARememberedSessionResumesAndIsAcknowledged) {
  test::DevServer server;
  AppHarness h({}, settingsWith(server.root(), true));
  h.start();
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  ASSERT_TRUE(eventually([&] { return h.app->login().resumeOrigin() == server.root(); }));
  // The resume is recorded just before the window is sent to the boot address.
  ASSERT_TRUE(eventually([&] { return h.main()->url().ends_with("#resume"); })) << h.main()->url();
  std::string url = h.main()->url();
  EXPECT_TRUE(url.starts_with(h.app->companyUIOrigin() + "/__kestrune_boot/")) << url;
  EXPECT_TRUE(url.ends_with("#resume")) << url;
  EXPECT_FALSE(h.app->login().loginVisible());
  h.emit("desktop:login-resumed", h.main());
  EXPECT_EQ(h.app->login().resumeOrigin(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(h.main()->url(), url);
  // A second completed navigation does not boot again.
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.app->bootCount(), 1u);
}

TEST(LoginFlow, AResumeNobodyAcknowledgesReturnsToTheSignInPage) {
  test::DevServer server;
  AppHarness h({}, settingsWith(server.root(), true));
  h.start();
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  ASSERT_TRUE(eventually([&] { return h.app->login().resumeOrigin() == server.root(); }));
  // The window starts on the sign-in page: first the resume's boot address,
  // then the sign-in page again once nobody acknowledged it.
  ASSERT_TRUE(eventually([&] { return h.main()->url().ends_with("#resume"); })) << h.main()->url();
  ASSERT_TRUE(eventually([&] { return h.main()->url() == "/login.html"; }));
  EXPECT_TRUE(h.app->login().loginVisible());
  EXPECT_EQ(h.app->login().resumeOrigin(), "");
}

TEST(LoginFlow, AnInvalidStoredAddressLeavesTheSignInPageWithoutATimer) {
  AppHarness h({}, settingsWith("https://bad host", true));
  h.start();
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  ASSERT_TRUE(eventually([&] { return h.app->bootCount() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.app->tasks().running() == 0; }));
  EXPECT_EQ(h.main()->url(), "/login.html");
  EXPECT_EQ(h.app->login().resumeOrigin(), "");
  EXPECT_TRUE(h.app->login().loginVisible());
}

TEST(LoginFlow, WithoutRememberMeBootKeepsTheSignInPage) {
  test::DevServer server;
  AppHarness h({}, settingsWith(server.root(), false));
  h.start();
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  ASSERT_TRUE(eventually([&] { return h.app->bootCount() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.app->tasks().running() == 0; }));
  EXPECT_EQ(h.main()->url(), "/login.html");
  EXPECT_EQ(h.app->companyUIOrigin(), "");
}
