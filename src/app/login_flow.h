// Sign-in in the main window and the hand-off of the session to the web
// workspace: the sign-in page's service operations, adopting a company
// server, the one-time origin-bound hand-off, resuming a remembered session
// at boot, and bringing the sign-in page back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "shell/shell.h"

namespace kestrune::company {
class Client;
struct LoginInput;
struct CaptchaConfig;
}  // namespace kestrune::company

namespace kestrune::app {

class App;
class CompanySession;

inline constexpr const char* kLoginPanelRequired = "login requires the bundled employee login page";
inline constexpr const char* kLoginBusy = "正在登录，请稍候 / Sign in already in progress";

// One pending hand-off of a signed-in session to the web workspace.
struct LoginHandoff {
  std::string Origin;  // the only page origin that may take the session
  std::string Nonce;   // 48 lower-case hex digits
  std::string Token;   // the access token
  bool Remember = false;
  std::chrono::steady_clock::time_point expires;
};

// {"origin","nonce","token","remember"}: the record the hand-off script receives.
json::object handoffToJson(const LoginHandoff& handoff);

class LoginFlow {
 public:
  LoginFlow(App& app, CompanySession& session);

  Result<void> requireLoginPanel(const shell::CallContext& call);
  Result<company::CaptchaConfig> GetLoginConfig(const shell::CallContext& call,
                                                const std::string& address);
  Result<void> SaveLoginAddress(const shell::CallContext& call, const std::string& address);
  Result<void> LoginCompany(const shell::CallContext& call, const company::LoginInput& input);

  // Adopts a company server and its client; with force, or for another
  // server, the current client is revoked and replaced.
  Result<void> rememberCompany(const std::string& address, std::shared_ptr<company::Client> client,
                               bool force);
  // Shows the sign-in page (with the server fields open when server is true).
  void showLogin(bool server);
  // Resumes a remembered session at boot through the local UI server.
  void resumeCompanyLogin(const std::string& address);
  // Offers the pending hand-off to the page in the main window.
  void installLoginHandoff();

  // Events of the main window.
  void onLoginComplete(const std::string& eventName);
  void onLoginResumed();

  // Observers (tests, diagnostics).
  bool loginVisible();
  std::shared_ptr<const LoginHandoff> pendingHandoff();
  std::string resumeOrigin();

 private:
  App& app_;
  CompanySession& session_;

  std::mutex mu_;  // visible_, handoff_, resumeOrigin_; never held with the session's lock
  bool visible_ = true;
  std::shared_ptr<LoginHandoff> handoff_;
  std::string resumeOrigin_;
  std::atomic<bool> busy_{false};  // a sign-in is running
};

}  // namespace kestrune::app
