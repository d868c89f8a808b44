#include "app/login_flow.h"

#include "app/app.h"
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
  return name;
}

}  // namespace

json::object handoffToJson(const LoginHandoff& h) {
  json::object o;
  o["origin"] = h.Origin;
  o["nonce"] = h.Nonce;
  o["token"] = h.Token;
  o["remember"] = h.Remember;
  return o;
}

LoginFlow::LoginFlow(App& app) : app_(app) {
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
    if (auto gate = requireLoginPanel(call); !gate) return fail(gate.error());
    auto input = company::loginInputFromJson(args.empty() ? json::value() : args[0]);
    if (!input) return fail(input.error());
    if (auto r = LoginCompany(call, *input); !r) return fail(r.error());
    return json::value(nullptr);
  });
}

Result<void> LoginFlow::requireLoginPanel(const shell::CallContext& call) {
  std::lock_guard lock(app_.loginMu_);
  if (call.window && call.window == app_.window_ && app_.loginVisible_) return {};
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
  return app_.store_->saveConnection("company", *normalised);
}

Result<void> LoginFlow::LoginCompany(const shell::CallContext& call, const company::LoginInput& input) {
  if (auto gate = requireLoginPanel(call); !gate) return fail(gate.error());
  if (auto r = app_.policy().usable(); !r) return r;
  if (auto r = app_.policy().checkServer(input.Address); !r) return r;
  bool expected = false;
  if (!app_.loginBusy_.compare_exchange_strong(expected, true)) return fail(kLoginBusy);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{app_.loginBusy_};

  auto client = app_.newClient();
  std::string root;
  auto login = client->Login(call.ctx, input, &root);
  if (!login) {
    logError("sign in", login.error());
    return fail(login.error());
  }
  logLine("signed in to " + root + " as account " + logQuoted(trimmedName(input.Username)));
  if (auto r = rememberCompany(root, client, true); !r) return r;
  // Where the organisation forbids it the token lands in the window's
  // session storage only, whatever the page asked for.
  const bool remember = input.Remember && app_.policy().rememberAllowed();
  if (auto r = app_.store_->saveCompanyRemember(remember); !r) return r;
  std::string nonce = randomHex(24);
  auto entry = app_.companyUIEntry(root, nonce);
  if (!entry) return fail(entry.error());

  std::string origin;
  {
    std::lock_guard lock(app_.companyMu_);
    origin = app_.pageOriginLocked();
  }
  auto handoff = std::make_shared<LoginHandoff>();
  handoff->Origin = origin;
  handoff->Nonce = nonce;
  handoff->Token = login->AccessToken;
  handoff->Remember = remember;
  handoff->expires = std::chrono::steady_clock::now() + app_.config().timings.handoff;
  {
    std::lock_guard lock(app_.loginMu_);
    app_.loginVisible_ = false;
    app_.loginSession_ = handoff;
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
      std::lock_guard lock(app_.loginMu_);
      auto current = watched.lock();
      if (current && app_.loginSession_ == current) {
        app_.loginSession_.reset();
        expired = true;
      }
    }
    if (expired) showLogin(false);
  });
  return {};
}

Result<void> LoginFlow::rememberCompany(const std::string& address,
                                        std::shared_ptr<company::Client> client, bool force) {
  std::shared_ptr<company::Client> replaced;
  {
    std::lock_guard lock(app_.companyMu_);
    if (auto r = app_.store_->saveConnection("company", address); !r) return r;
    if (force || address != app_.companyURL_) {
      app_.runtimeSupervisor().stopCompanyRuntimeLocked();
      if (address != app_.companyURL_ && app_.companyUI_->current()) app_.companyUI_->close();
      if (app_.company_) app_.company_->Close(true);
      replaced = std::move(app_.company_);
      app_.company_ = std::move(client);
      app_.companyURL_ = address;
      app_.workspaceNonce_.clear();
      app_.workspacePath_.clear();
      app_.workspaceError_.clear();
      app_.workspaceGrant_.reset();
      app_.refreshNavigationLocked();
    }
    std::lock_guard inner(app_.mu_);
    ++app_.bootID_;
    app_.killChildLocked();
  }
  // The old client's tasks have ended in Close; dropping it outside the lock
  // keeps its destructor's waits away from companyMu.
  replaced.reset();
  return {};
}

void LoginFlow::showLogin(bool server) {
  std::shared_ptr<company::Client> replaced;
  {
    std::lock_guard lock(app_.companyMu_);
    app_.runtimeSupervisor().stopCompanyRuntimeLocked();
    if (app_.company_ && app_.company_->Status().State != "unpaired") {
      app_.company_->Close(true);
      replaced = std::move(app_.company_);
      app_.company_ = app_.newClient();
    }
    app_.workspaceNonce_.clear();
    app_.workspacePath_.clear();
    app_.workspaceError_.clear();
    app_.workspaceGrant_.reset();
  }
  replaced.reset();
  {
    std::lock_guard lock(app_.loginMu_);
    app_.loginVisible_ = true;
    app_.loginSession_.reset();
    app_.resumeOrigin_.clear();
  }
  if (shell::Window* main = app_.mainWindow()) {
    main->navigate(server ? "/login.html?server=1" : "/login.html");
    app_.showWindow();
  }
}

void LoginFlow::resumeCompanyLogin(const std::string& address) {
  if (!app_.policy().usable() || !app_.policy().rememberAllowed()) return;
  auto normalised = company::ServerAddress(address);
  if (!normalised) return;
  auto entry = app_.companyUIEntry(*normalised, "resume");
  if (!entry) return;
  {
    std::lock_guard lock(app_.loginMu_);
    app_.resumeOrigin_ = *normalised;
    app_.loginVisible_ = false;
  }
  logLine("resuming the remembered session with " + *normalised);
  app_.showDashboard(*entry);
  std::string origin = *normalised;
  auto wait = app_.config().timings.resumeCheck;
  app_.tasks().spawn([this, origin, wait](const Context& ctx) {
    if (ctx.waitFor(wait)) return;
    bool unacknowledged = false;
    {
      std::lock_guard lock(app_.loginMu_);
      unacknowledged = app_.resumeOrigin_ == origin;
    }
    if (unacknowledged) {
      logLine("the remembered session with " + origin +
              " was not resumed; showing the sign-in page");
      showLogin(false);
    }
  });
}

void LoginFlow::installLoginHandoff() {
  std::lock_guard lock(app_.loginMu_);
  shell::Window* main = app_.mainWindow();
  if (!main || !app_.loginSession_) return;
  if (std::chrono::steady_clock::now() > app_.loginSession_->expires) {
    app_.loginSession_.reset();
    return;
  }
  auto script = app_.readAsset("login-handoff.js");
  if (!script) return;
  main->executeScriptFor({app_.loginSession_->Origin},
                         callScript(*script, toJson(handoffToJson(*app_.loginSession_))));
}

void LoginFlow::onLoginComplete(const std::string& eventName) {
  std::lock_guard lock(app_.loginMu_);
  if (!app_.loginSession_) return;
  if (eventName == "desktop:login-complete:" + app_.loginSession_->Nonce) app_.loginSession_.reset();
}

void LoginFlow::onLoginResumed() {
  std::string resumed;
  {
    std::lock_guard lock(app_.loginMu_);
    resumed = std::exchange(app_.resumeOrigin_, {});
  }
  if (!resumed.empty()) logLine("resumed the remembered session with " + resumed);
}

bool LoginFlow::loginVisible() {
  std::lock_guard lock(app_.loginMu_);
  return app_.loginVisible_;
}

std::shared_ptr<const LoginHandoff> LoginFlow::pendingHandoff() {
  std::lock_guard lock(app_.loginMu_);
  return app_.loginSession_;
}

std::string LoginFlow::resumeOrigin() {
  std::lock_guard lock(app_.loginMu_);
  return app_.resumeOrigin_;
}

}  // namespace kestrune::app
