// An App on the in-memory framework signed in to a real devserver, with the
// page connection installed on the workspace origin, for tests of the device
// panel and the workspace actions. Company clients keep their write journal
// in the test's folder; the home directory (where default workspaces go) is
// a folder of the test too.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/login_flow.h"
#include "app/page_scripts.h"
#include "app/workspace.h"
#include "app_harness.h"
#include "company/client.h"
#include "company/devserver.h"

namespace kestrune::test {

class CompanyFixture {
 public:
  explicit CompanyFixture(std::vector<std::string> serverArgs = {},
                          std::function<void(app::AppConfig&)> adjust = {})
      : server(std::move(serverArgs)), h([this, adjust](app::AppConfig& c) {
          c.makeClient = [this] {
            company::ClientOptions options;
            options.journal = journal.path();
            return company::NewClient(options);
          };
          c.hostName = [this]() -> Result<std::string> {
            std::lock_guard l(mu);
            if (hostNameError) return fail("hostname: unavailable");
            return hostName;
          };
          c.revealFile = [this](const std::string& path) -> Result<void> {
            std::lock_guard l(mu);
            revealed.push_back(path);
            if (revealError) return fail(*revealError);
            return {};
          };
          if (adjust) adjust(c);
        }) {
    if (const char* old = getenv("HOME")) oldHome_ = old;
    setenv("HOME", home.path().c_str(), 1);
  }
  ~CompanyFixture() {
    h.app.reset();  // joins the App's tasks before HOME changes back
    if (oldHome_)
      setenv("HOME", oldHome_->c_str(), 1);
    else
      unsetenv("HOME");
  }

  // Signs in from the sign-in page, completes the hand-off and installs the
  // page connection, as the real page and desktop do.
  void signIn() {
    h.start();
    json::object input;
    input["address"] = server.root();
    input["username"] = "demo";
    input["password"] = "demo-password";
    input["captcha_token"] = "";
    input["remember"] = false;
    ASSERT_EQ(h.call("LoginCompany", toJson(json::array{input}), h.main()), "null");
    auto handoff = h.app->login().pendingHandoff();
    ASSERT_TRUE(handoff);
    h.emit("desktop:login-complete:" + handoff->Nonce, h.main());
    h.app->pageScripts().installConnectionPanel();
    nonce = h.app->workspaceNonce();
    origin = h.app->companyUIOrigin();
    ASSERT_EQ(nonce.size(), 48u);
    ASSERT_FALSE(origin.empty());
  }

  // A workspace request of the page.
  void send(const std::string& id, const std::string& action, const std::string& code = "") {
    h.emit("desktop:workspace:" + nonce + ":" + id + ":" + action + ":" + code, h.main());
  }

  // Answers the page received for a request id, in order (only replies bound
  // to the workspace origin and the current nonce are read).
  std::vector<json::object> replies(const std::string& id) {
    std::vector<json::object> out;
    std::string prefix =
        "(function(origin,nonce,result){if(location.origin===origin)"
        "window.__kestruneWorkspaceReply?.(nonce,result);})(" +
        jsonQuote(origin) + "," + jsonQuote(nonce) + ",";
    for (const auto& s : h.scripts(h.main())) {
      if (!s.starts_with(prefix) || !s.ends_with(")")) continue;
      auto answer =
          parseJson(std::string_view(s).substr(prefix.size(), s.size() - prefix.size() - 1));
      if (!answer || !answer->is_object()) continue;
      const auto& o = answer->get_object();
      if (o.contains("id") && o.at("id") == json::value(id)) out.push_back(o);
    }
    return out;
  }
  // Waits for the answer to a request.
  json::object reply(const std::string& id,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!eventually([&] { return !replies(id).empty(); }, limit)) {
      ADD_FAILURE() << "no reply to request " << id;
      return {};
    }
    return replies(id).front();
  }
  // Sends a request and waits for its answer.
  json::object ask(const std::string& id, const std::string& action, const std::string& code = "") {
    send(id, action, code);
    return reply(id);
  }

  // What devserver knows of a device ("current": the latest connected).
  json::object device(const std::string& id = "") {
    auto state = server.control("GET", "/_control/state");
    std::string wanted = id;
    if (wanted.empty() && state.at("current").is_string()) wanted = state.at("current").as_string();
    for (const auto& d : state.at("devices").as_array())
      if (d.at("device_id").as_string() == wanted) return d.as_object();
    return {};
  }
  // The grant ids devserver was last told for a device.
  std::vector<std::string> serverGrantIDs(const std::string& deviceID) {
    std::vector<std::string> ids;
    auto d = device(deviceID);
    if (d.contains("grants") && d.at("grants").is_array())
      for (const auto& g : d.at("grants").as_array())
        ids.push_back(std::string(g.at("id").as_string()));
    return ids;
  }

  std::shared_ptr<company::Client> client() { return h.app->companyClient(); }

  TempDir journal;
  TempDir home;
  DevServer server;
  std::mutex mu;
  std::string hostName = "kestrune-test-host";
  bool hostNameError = false;
  std::vector<std::string> revealed;
  std::optional<std::string> revealError;
  AppHarness h;
  std::string nonce;
  std::string origin;

 private:
  std::optional<std::string> oldHome_;
};

}  // namespace kestrune::test
