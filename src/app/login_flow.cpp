/*
 * Moves the main window between the sign-in page and the company workspace. A sign-in passes the
 * panel and policy checks, logs in with a fresh client, adopts server and client, then stores a
 * one-time hand-off and shows the dashboard. The page's completion event clears the hand-off;
 * otherwise a timer brings the sign-in page back. Resuming a remembered session works the same
 * way, with the awaited origin in place of the hand-off. The flow's own state sits behind its
 * mutex, while the session's state changes inside the session's update call.
 */
#include "app/login_flow.h"

#include <utility>

#include "app/app.h"
#include "app/company_session.h"
#include "app/operation_args.h"
#include "app/page_scripts.h"
#include "app/runtime_supervisor.h"
#include "base/log.h"
#include "base/random.h"
#include "company/client.h"
#include "localui/company_ui_host.h"

namespace kestrune::app {

namespace {

// The account as the person typed it, for the log.
std::string_view trimmedName(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  // The result is a view into the caller's string and must not outlive it; a name of blanks only
  // comes back empty.
  return name;
}

}  // namespace

// The result holds the access token in plain form, so it must not reach a log. The expiry is left
// out because installLoginHandoff checks it before calling.
json::object handoffToJson(const LoginHandoff& h) {
  json::object o;
  o["origin"] = h.Origin;
  o["nonce"] = h.Nonce;
  o["token"] = h.Token;
  o["remember"] = h.Remember;
  return o;
}

// The registered operations capture this, so the flow must outlive every call the App can still
// make to them.
LoginFlow::LoginFlow(App& app, CompanySession& session) : app_(app), session_(session) {
  app_.addOperation("GetLoginConfig", [this](const json::array& args, const shell::CallContext& call)
                                          -> Result<json::value> {
    auto config = GetLoginConfig(call, stringArg(args, 0));
    if (!config) return fail(config.error());
    return json::value(company::captchaConfigToJson(*config));
  });
  app_.addOperation("SaveLoginAddress", [this](const json::array& args,
                                               const shell::CallContext& call) -> Result<json::value> {
    if (auto r = SaveLoginAddress(call, stringArg(args, 0)); !r) return fail(r.error());
    return json::value(nullptr);
  });
  app_.addOperation("LoginCompany", [this](const json::array& args,
                                           const shell::CallContext& call) -> Result<json::value> {
    // Checked before the arguments are parsed, so a call from elsewhere gets the panel error and
    // not a parse error. LoginCompany checks again for itself.
    if (auto gate = requireLoginPanel(call); !gate) return fail(gate.error());
    auto input = company::loginInputFromJson(args.empty() ? json::value() : args[0]);
    if (!input) return fail(input.error());
    if (auto r = LoginCompany(call, *input); !r) return fail(r.error());
    return json::value(nullptr);
  });
}

Result<void> LoginFlow::requireLoginPanel(const shell::CallContext& call) {
  std::lock_guard lock(mu_);
  // The first test matters when there is no main window: a call without a window would otherwise
  // match it, null against null.
  if (call.window && call.window == app_.mainWindow() && visible_) return {};
  return fail(kLoginPanelRequired);
}

Result<company::CaptchaConfig> LoginFlow::GetLoginConfig(const shell::CallContext& call,
                                                         const std::string& address) {
  if (auto gate = requireLoginPanel(call); !gate) return fail(gate.error());
  if (auto r = app_.policy().checkServer(address); !r) return fail(r.error());
  // A throw-away client: the server being typed is not adopted yet.
  return app_.newClient()->LoginConfig(call.ctx, address);
}

Result<void> LoginFlow::SaveLoginAddress(const shell::CallContext& call, const std::string& address) {
  if (auto gate = requireLoginPanel(call); !gate) return fail(gate.error());
  if (auto r = app_.policy().checkServer(address); !r) return r;
  auto normalised = company::ServerAddress(address);
  if (!normalised) return fail(normalised.error());
  // Only the stored address changes here; the running session keeps its server and client until
  // rememberCompany replaces them.
  return app_.store().saveConnection("company", *normalised);
}

Result<void> LoginFlow::LoginCompany(const shell::CallContext& call, const company::LoginInput& input) {
  if (auto gate = requireLoginPanel(call); !gate) return fail(gate.error());
  if (auto r = app_.policy().usable(); !r) return r;
  if (auto r = app_.policy().checkServer(input.Address); !r) return r;
  bool expected = false;
  // A second sign-in is refused at once and does not wait for the first.
  if (!busy_.compare_exchange_strong(expected, true)) return fail(kLoginBusy);
  // Clears the flag on each return below. It is declared after the exchange so that a refused call
  // cannot clear the flag of the sign-in still running.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{busy_};

  auto client = app_.newClient();
  std::string root;
  auto login = client->Login(call.ctx, input, &root);
  if (!login) {
    logError("sign in", login.error());
    return fail(login.error());
  }
  logLine("signed in to " + root + " as account " + logQuoted(trimmedName(input.Username)));
  // Forced, because signing in again to the same server must also replace the old client.
  if (auto r = rememberCompany(root, client, true); !r) return r;
  // Where the organisation forbids it the token lands in the window's
  // session storage only, whatever the page asked for.
  const bool remember = input.Remember && app_.policy().rememberAllowed();
  if (auto r = app_.store().saveCompanyRemember(remember); !r) return r;
  // The nonce goes into both the dashboard's entry and the hand-off record; onLoginComplete later
  // compares the page's event with it.
  std::string nonce = randomHex(24);
  auto entry = app_.companyUIEntry(root, nonce);
  if (!entry) return fail(entry.error());

  std::string origin = session_.pageOrigin();
  auto handoff = std::make_shared<LoginHandoff>();
  handoff->Origin = origin;
  handoff->Nonce = nonce;
  handoff->Token = login->AccessToken;
  handoff->Remember = remember;
  handoff->expires = std::chrono::steady_clock::now() + app_.config().timings.handoff;
  {
    // The record must be in place before the dashboard is shown, since installLoginHandoff does
    // nothing without one. Clearing visible_ also closes the sign-in operations to the window.
    std::lock_guard lock(mu_);
    visible_ = false;
    handoff_ = handoff;
  }
  app_.showDashboard(*entry);

  // The hand-off is identified by the record itself, so that an older timer
  // never undoes a newer hand-off with the same page.
  std::weak_ptr<LoginHandoff> watched = handoff;
  auto wait = app_.config().timings.handoff;
  app_.tasks().spawn([this, watched, wait](const Context& ctx) {
    if (ctx.waitFor(wait)) return;
    bool expired = false;
    {
      std::lock_guard lock(mu_);
      auto current = watched.lock();
      // After the page took the session both pointers are usually null and would compare equal, so
      // current is tested first.
      if (current && handoff_ == current) {
        handoff_.reset();
        expired = true;
      }
    }
    // Called after the block above has released mu_, because showLogin locks it again and
    // std::mutex is not recursive.
    if (expired) showLogin(false);
  });
  return {};
}

Result<void> LoginFlow::rememberCompany(const std::string& address,
                                        std::shared_ptr<company::Client> client, bool force) {
  std::shared_ptr<company::Client> replaced;
  Result<void> saved;
  std::string staleUI;
  session_.update([&](SessionState& s) {
    // Saved first: if the store fails, the session is left as it was and the error is returned
    // once the update has ended.
    saved = app_.store().saveConnection("company", address);
    if (!saved) return;
    // For the same address without force the current client stays and the one passed in is
    // dropped.
    if (force || address != s.url) {
      app_.runtimeSupervisor().stopCompanyRuntimeLocked(s);
      // The local UI server of another server stops; until it has, its
      // origin is no longer one the page or the main window may use.
      if (address != s.url && !s.uiOrigin.empty()) staleUI = std::exchange(s.uiOrigin, {});
      replaced = s.replaceClient(std::move(client));
      s.url = address;
      s.nonce.clear();
      s.resetWorkspace();
      session_.publishLocked();
    }
  });
  if (!saved) return saved;
  if (!staleUI.empty()) session_.closeUI(staleUI);
  app_.companyChanged();
  // The old client is revoked and waited for without the session's lock:
  // the revocation waits on the network.
  if (replaced) replaced->Close(true);
  replaced.reset();
  return {};
}

// Ends the current company session before the page changes, so the sign-in page does not appear
// over a runtime or client still at work.
void LoginFlow::showLogin(bool server) {
  std::shared_ptr<company::Client> replaced;
  auto fresh = app_.newClient();
  session_.update([&](SessionState& s) {
    app_.runtimeSupervisor().stopCompanyRuntimeLocked(s);
    // An unpaired client is kept, and the fresh one is then dropped unused.
    if (s.client && s.client->Status().State != "unpaired") replaced = s.replaceClient(fresh);
    s.nonce.clear();
    s.resetWorkspace();
  });
  if (replaced) replaced->Close(true);
  replaced.reset();
  {
    std::lock_guard lock(mu_);
    visible_ = true;
    // Emptying both fields also disarms older timers: the hand-off timer no longer finds its
    // record, the resume timer no longer finds its origin.
    handoff_.reset();
    resumeOrigin_.clear();
  }
  if (shell::Window* main = app_.mainWindow()) {
    main->navigate(server ? "/login.html?server=1" : "/login.html");
    app_.showWindow();
  }
}

// Each early return leaves visible_ and the window alone, so whatever page is showing stays.
void LoginFlow::resumeCompanyLogin(const std::string& address) {
  if (!app_.policy().usable() || !app_.policy().rememberAllowed()) return;
  auto normalised = company::ServerAddress(address);
  if (!normalised) return;
  auto entry = app_.companyUIEntry(*normalised, "resume");
  if (!entry) return;
  {
    std::lock_guard lock(mu_);
    // Set before the dashboard is shown, so that an early onLoginResumed finds the origin to
    // clear.
    resumeOrigin_ = *normalised;
    visible_ = false;
  }
  logLine("resuming the remembered session with " + *normalised);
  app_.showDashboard(*entry);
  std::string origin = *normalised;
  auto wait = app_.config().timings.resumeCheck;
  app_.tasks().spawn([this, origin, wait](const Context& ctx) {
    if (ctx.waitFor(wait)) return;
    bool unacknowledged = false;
    {
      std::lock_guard lock(mu_);
      // onLoginResumed and showLogin both empty the member, so it equals the captured origin only
      // while the answer is still awaited.
      unacknowledged = resumeOrigin_ == origin;
    }
    if (unacknowledged) {
      logLine("the remembered session with " + origin +
              " was not resumed; showing the sign-in page");
      showLogin(false);
    }
  });
}

// The record stays pending after the script has been sent, so a page that loads again is offered
// it again until it completes or expires. The script is addressed to the record's origin only.
void LoginFlow::installLoginHandoff() {
  std::lock_guard lock(mu_);
  shell::Window* main = app_.mainWindow();
  if (!main || !handoff_) return;
  if (std::chrono::steady_clock::now() > handoff_->expires) {
    handoff_.reset();
    return;
  }
  auto script = app_.readAsset("login-handoff.js");
  if (!script) return;
  main->executeScriptFor({handoff_->Origin}, callScript(*script, toJson(handoffToJson(*handoff_))));
}

void LoginFlow::onLoginComplete(const std::string& eventName) {
  std::lock_guard lock(mu_);
  if (!handoff_) return;
  // With the nonce "ab12" only "desktop:login-complete:ab12" clears the record; a late event of an
  // earlier hand-off carries another nonce and changes nothing.
  if (eventName == "desktop:login-complete:" + handoff_->Nonce) handoff_.reset();
}

void LoginFlow::onLoginResumed() {
  std::string resumed;
  {
    std::lock_guard lock(mu_);
    // Emptying the origin is what keeps the resume timer from bringing back the sign-in page.
    resumed = std::exchange(resumeOrigin_, {});
  }
  if (!resumed.empty()) logLine("resumed the remembered session with " + resumed);
}

bool LoginFlow::loginVisible() {
  std::lock_guard lock(mu_);
  return visible_;
}

// The caller shares ownership, so the record stays readable after the flow has dropped it.
std::shared_ptr<const LoginHandoff> LoginFlow::pendingHandoff() {
  std::lock_guard lock(mu_);
  return handoff_;
}

std::string LoginFlow::resumeOrigin() {
  std::lock_guard lock(mu_);
  return resumeOrigin_;
}

}  // namespace kestrune::app
