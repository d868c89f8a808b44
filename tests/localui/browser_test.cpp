// The demo web workspace in a real browser (Debian's headless Chromium),
// served by the local UI server in front of the substitute company server.
#include <gtest/gtest.h>

#include "base/json.h"
#include "localui/company_ui_host.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::localui {
namespace {

using namespace kestrune::test;

// Three processes take part: the Python company server, the UI server inside this test and a
// Python script that drives the browser. The script does the clicking and prints one JSON report;
// everything after its exit only reads that report.
TEST(BrowserTest, BootAndResumeInChromium) {
  const std::string archive = dashboardZip();
  ASSERT_FALSE(archive.empty()) << "the dashboard archive was not built";

  // Port 0 lets the system choose a free port, so the real one has to be read from the server's
  // output.
  Child devserver({"/usr/bin/python3", std::string(KESTRUNE_SOURCE_DIR) + "/devserver/server.py", "--port", "0",
                   "--no-initial-code"});
  std::string root;
  for (int i = 0; i < 20 && root.empty(); ++i) {
    auto line = devserver.readLine();
    ASSERT_TRUE(line) << "the substitute company server did not start";
    constexpr std::string_view prefix = "devserver listening on ";
    if (line->starts_with(prefix)) root = line->substr(prefix.size());
  }
  ASSERT_FALSE(root.empty());
  // Searches from the end because the scheme has a colon too.
  const int devPort = std::stoi(root.substr(root.rfind(':') + 1));

  Conn control(devPort);
  http::request<http::string_body> ask{http::verb::post, "/_control/token", 11};
  ask.set(http::field::host, "127.0.0.1:" + std::to_string(devPort));
  // Gives the empty POST a Content-Length of 0, so the server knows there is no body to wait for.
  ask.prepare_payload();
  control.send(ask);
  auto token = parseJson(control.read().body);
  ASSERT_TRUE(token);
  const std::string accessToken(token->at("access_token").as_string());

  TempDir dir;
  CompanyUIHost host;
  auto address = host.entry(root, "resume", "en", [&] { return Result<std::string>(archive); },
                            companyUIRecordsDir(dir.path()));
  ASSERT_TRUE(address) << address.error().message();
  // Cuts off the fragment, here "#resume", and keeps the key and the locale in the address handed
  // to the script.
  const std::string boot = address->substr(0, address->find('#'));
  const std::string origin = host.current()->origin();

  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(KESTRUNE_SOURCE_DIR) + "/tests/localui/browser_check.py", boot,
                                   accessToken, root};
  // The optional last argument; without the variable the script gets one argument fewer.
  if (const char* shot = std::getenv("KESTRUNE_BROWSER_SCREENSHOT")) argv.emplace_back(shot);
  Child browser(argv);
  std::string output;
  // The output is printed on failure, since it is the only account of what went wrong inside the
  // browser.
  ASSERT_EQ(browser.wait(&output), 0) << output;
  auto report = parseJson(output);
  ASSERT_TRUE(report) << output;
  const auto& r = report->as_object();
  // Gives an absent field a value of its own, so that a check for an empty string, such as
  // cookie_visible, can't pass because the report lacks the field.
  auto text = [&](const char* key) {
    auto v = stringField(r, key);
    return v ? *v : std::string("<missing>");
  };
  // Checked before the single fields: a failure reported by the script explains more than the
  // mismatches that would follow from it.
  ASSERT_EQ(r.count("failure"), 0u) << output;

  // Builds 24 times "ab", 48 characters, the nonce length the host tests use as well.
  std::string nonce;
  for (int i = 0; i < 24; ++i) nonce += "ab";
  EXPECT_EQ(text("nonce_href"), origin + "/desktop-login.html#" + nonce);
  EXPECT_EQ(text("nonce_status"), "Signing in…");
  EXPECT_EQ(text("locale"), "en");
  EXPECT_EQ(text("cookie_visible"), "");  // HTTP-only: no script reads the key

  EXPECT_EQ(text("no_token_href"), origin + "/login");

  EXPECT_EQ(text("valid_href"), origin + "/chat");
  EXPECT_EQ(text("valid_greeting"), "Hello, Demo Employee");
  ASSERT_TRUE(r.at("valid_events").is_array());
  // Exactly one event, so a login announced twice fails here.
  EXPECT_EQ(r.at("valid_events").as_array().size(), 1u);
  EXPECT_EQ(r.at("valid_events").as_array()[0].as_string(), "desktop:login-resumed");
  EXPECT_EQ(text("valid_token"), accessToken);

  EXPECT_EQ(text("failure_error"), "Could not reach the server.");
  EXPECT_EQ(text("retry_href"), origin + "/chat");

  // Other events may come along with this one, so its presence is checked and not the whole list.
  const auto& refused = r.at("refused_events").as_array();
  EXPECT_NE(std::find(refused.begin(), refused.end(), json::value("desktop:show-login")), refused.end());
  // After a refusal neither place may still hold a token, and the page is back at the resume form
  // of the login address.
  EXPECT_TRUE(r.at("refused_token").is_null());
  EXPECT_TRUE(r.at("refused_session_token").is_null());
  EXPECT_EQ(text("refused_href"), origin + "/desktop-login.html#resume");

  // The workspace page with the desktop's bridges.
  EXPECT_NE(text("bridge_state").find("online"), std::string::npos) << text("bridge_state");
  EXPECT_NE(text("bridge_state").find("/home/demo/kestrune Workspace"), std::string::npos);
  // The page words the desktop's "busy" for a person.
  EXPECT_EQ(text("bridge_error"), "Another action is in progress; try again in a moment");
  EXPECT_EQ(text("bridge_artifact"), "out.png");
  EXPECT_NE(text("bridge_events").find("working"), std::string::npos);
  ASSERT_TRUE(r.at("bridge_calls").is_array());
  // A call is an array with its name first and its argument second. The two pointers refer into
  // report, which lives to the end of the test; if a name came twice, the later call would be the
  // one checked.
  std::vector<std::string> names;
  const json::object* start = nullptr;
  const json::object* preview = nullptr;
  for (const auto& call : r.at("bridge_calls").as_array()) {
    const auto& c = call.as_array();
    names.emplace_back(c[0].as_string());
    if (c[0] == "pair") {
      EXPECT_EQ(c[1].as_string(), "kestrune-pair.test");
    }
    if (c[0] == "start") start = &c[1].as_object();
    if (c[0] == "preview_image") preview = &c[1].as_object();
  }
  // Neither the order of the calls nor extra ones matter, only that these took place.
  for (const char* expected : {"status", "pair", "choose", "clear", "refresh_status", "start", "preview_image",
                               "upload_artifact"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(stringField(*start, "text"), "make a report");
  // An absent id becomes an empty string, whose size 0 fails the check without reading an empty
  // optional.
  EXPECT_EQ(stringField(*start, "task_id").value_or("").size(), 32u);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(stringField(*preview, "path"), "/w/out.png");
  EXPECT_EQ(stringField(*preview, "sha256"), std::string(64, 'a'));
}

}  // namespace
}  // namespace kestrune::localui
