#include "app/app.h"
#include "app/operation_args.h"

#include <chrono>
#include <thread>

#include "app/device_panel.h"
#include "app/event_bridge.h"
#include "app/local_task_isolation.h"
#include "app/login_flow.h"
#include "app/notifier.h"
#include "app/page_scripts.h"
#include "app/runtime_bridge.h"
#include "app/runtime_supervisor.h"
#include "app/texts.h"
#include "app/workspace.h"
#include "base/log.h"
#include "base/origin.h"
#include "company/client.h"
#include "files/files.h"
#include "localui/company_ui_host.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/thread_priority.h"
#include "runtime/portable.h"
#include "runtime/process.h"

namespace kestrune::app {

namespace {

constexpr shell::Rgba kDarkBackground{14, 14, 14, 255};
constexpr shell::Rgba kLightBackground{245, 246, 248, 255};
constexpr shell::Rgba kSettingsBackground{255, 255, 255, 255};
constexpr int kTrayWindowOffset = 6;
// How long shut-down waits for page calls in flight (the framework waits a
// minute for the whole of it).
constexpr std::chrono::seconds kCallsAtShutdown{20};
constexpr const char* kShuttingDown = "the desktop is shutting down";

Result<json::value> settingsResult(const Reply<Settings>& reply, const PolicyState& policy) {
  if (reply.error) return fail(*reply.error);
  json::object o = settingsToJson(reply.value);
  addPolicyView(o, policy);
  return json::value(std::move(o));
}

const json::value* arg(const json::array& args, size_t i) {
  return i < args.size() ? &args[i] : nullptr;
}

}  // namespace

App::App(AppConfig config)
    : config_(std::move(config)),
      session_([this](const SessionState& state) { refreshNavigation(state); }) {
  if (!config_.sleepStarter) config_.sleepStarter = [] { return fail("sleep prevention unavailable"); };
  if (!config_.clickClock) config_.clickClock = taskClickClock(tasks_);
  if (!config_.hostName) config_.hostName = platform::hostName;
  if (!config_.revealFile) config_.revealFile = platform::revealFile;
  if (!config_.runtimePackage) config_.runtimePackage = [] { return runtime::ensureCompanyPortable(); };
  if (!config_.policy) config_.policy = std::make_shared<PolicyState>();
  if (!config_.openNotifications) config_.openNotifications = platform::openNotificationService;
  Settings settings = loadSettings(config_.dataDir);
  store_ = std::make_unique<SettingsStore>(config_.dataDir, settings);
  store_->setManaged(config_.policy->lockedSettings());
  // What the organisation fixes wins over the file and the environment.
  settings = store_->get();
  notifier_ = std::make_unique<Notifier>(*this);
  auto client = newClient();
  sleep_ = std::make_unique<SleepGuard>(config_.sleepStarter);
  trayClicks_ = std::make_unique<TrayClicks>(
      config_.clickClock, [this] { showWindow(); }, [this] { toggleMainWindow(); });
  // An address that does not normalise leaves the server unknown; the
  // sign-in page then asks for one.
  std::string root;
  if (auto base = company::BaseURL(companyServerURL(settings))) root = *base;
  session_.update([&](SessionState& s) {
    s.client = std::move(client);
    s.url = root;
  });
  registerOperations();
  registerAboutOperations();
  login_ = std::make_unique<LoginFlow>(*this, session_);
  events_ = std::make_unique<EventBridge>(*this);
  pageScripts_ = std::make_unique<PageScripts>(*this, session_);
  devicePanel_ = std::make_unique<DevicePanel>(*this, session_);
  workspace_ = std::make_unique<Workspace>(*this, session_);
  runtimeSupervisor_ = std::make_unique<RuntimeSupervisor>(*this, session_);
  runtimeBridge_ = std::make_unique<RuntimeBridge>(*this, session_);
}

App::~App() {
  // Nothing may still run in the units or the session when they go: a page
  // call or an event that came in before (or a shut-down the framework gave
  // up waiting for) is waited for, whatever comes later is turned away.
  gate_.close();
  if (!gate_.waitEmpty(std::chrono::seconds(5))) {
    logLine("desktop: waiting for operations still running");
    gate_.waitEmpty();
  }
  notifier_->stop();
  stopRuntimeBeforeJoin();
  tasks_.shutdown();
  session_.update([&](SessionState& s) {
    if (runtimeSupervisor_) runtimeSupervisor_->stopCompanyRuntimeLocked(s);
  });
  session_.closeUI();
}

std::shared_ptr<company::Client> App::newClient() {
  std::shared_ptr<company::Client> client;
  if (config_.makeClient) {
    client = config_.makeClient();
  } else {
    company::ClientOptions options;
    options.journalRetention.age =
        std::chrono::days(policy().journalRetentionDays(store_->get().JournalRetentionDays));
    client = company::NewClient(std::move(options));
  }
  notifier_->watch(client);
  return client;
}

Result<void> App::start() {
  shell::ApplicationOptions options;
  options.name = "kestrune";
  options.description = "kestrune desktop";
  options.service = this;
  options.quitOnLastWindowClosed = false;
  options.assets = config_.assets;
  options.flagsJson = R"({"kestruneNativeTitlebar":true})";
  if (!config_.makeApplication) return fail("no desktop framework");
  app_ = config_.makeApplication(options);
  if (!app_) return fail("create the desktop application");
  session_.update([&](SessionState&) { session_.publishLocked(); });
  // The policy reads only the navigation lock and the framework's own
  // origin, both alive as long as the framework is.
  app_->setNavigationPolicy([this](const std::string& window, const std::string& url, bool newWindow) {
    return decideNavigation(window, url, newWindow);
  });
  events_->attach(*app_);

  app_->onStarted(guarded([this] {
    if (auto icon = config_.assets ? config_.assets("tray-icon.png") : std::nullopt)
      app_->setIcon(*icon);
    if (window_) window_->setBackground(app_->darkTheme() ? kDarkBackground : kLightBackground);
  }));

  bool dark = app_->darkTheme();
  shell::WindowOptions main;
  main.name = "main";
  main.title = "kestrune";
  main.url = "/login.html";
  main.width = 1200;
  main.height = 800;
  main.background = dark ? kDarkBackground : kLightBackground;
  main.acceptSimpleEvents = true;
  window_ = app_->newWindow(main);

  registerHandlers();

  Settings settings = store_->get();
  BrandingTexts texts = brandingTexts(settings.Locale);
  shell::WindowOptions prefs;
  prefs.title = texts.settingsTitle;
  prefs.url = "/?settings=1";
  prefs.width = 400;
  prefs.height = 484;
  prefs.frameless = true;
  prefs.hidden = true;
  prefs.alwaysOnTop = true;
  prefs.resizable = false;
  prefs.skipTaskbar = true;
  prefs.background = kSettingsBackground;
  // Most sessions never open it: its page (and renderer) would only slow
  // down the sign-in page that the person waits for.
  prefs.loadWhenShown = true;
  settingsWindow_ = app_->newWindow(prefs);

  texts = brandingTexts(store_->get().Locale);
  shell::WindowOptions panel;
  panel.title = texts.devicePanelTitle;
  panel.url = "/company.html";
  panel.width = 580;
  panel.height = 760;
  panel.hidden = true;
  panel.loadWhenShown = true;
  companyWindow_ = app_->newWindow(panel);

  // Hooks and listeners, in the order the windows need them.
  companyWindow_->registerHook(shell::WindowEvent::Closing, guarded([this](shell::HookEvent& e) {
                                 e.cancel();
                                 companyWindow_->hide();
                               }));
  app_->onDockReopen(guarded([this](shell::HookEvent& e) {
    e.cancel();
    restoreMainAfterDockClick(window_, settingsWindow_);
  }));
  window_->registerHook(shell::WindowEvent::Closing, guarded([this](shell::HookEvent& e) {
                          if (quitting()) return;
                          e.cancel();
                          hideToTray();
                        }));
  window_->onEvent(shell::WindowEvent::Minimised, guarded([this] {
                     if (store_->get().MinimizeToTray) hideToTray();
                   }));
  settingsWindow_->registerHook(shell::WindowEvent::Closing, guarded([this](shell::HookEvent& e) {
                                  e.cancel();
                                  settingsWindow_->hide();
                                }));
  settingsWindow_->onEvent(shell::WindowEvent::LostFocus,
                           guarded([this] { settingsWindow_->hide(); }));
  registerShortcuts();

  tray_ = app_->newTray();
  if (auto icon = config_.assets ? config_.assets("tray-icon.png") : std::nullopt)
    tray_->setIcon(*icon);
  tray_->setTooltip("kestrune");
  tray_->attachWindow(settingsWindow_, kTrayWindowOffset);
  tray_->onLeftClick(guarded([this] { onTrayLeftClick(); }));
  tray_->onRightClick(guarded([this] { tray_->showAttachedWindow(); }));
  notifier_->refreshTray();

  // Both can wait on the system (a file, a system bus round trip); the
  // interface thread must not.
  tasks_.spawn([this, settings](const Context&) {
    if (auto r = setAutostart(settings.Autostart); r.error) logError("sync autostart", *r.error);
    if (auto r = sleep_->set(settings.PreventSleep); !r) logError("enable sleep prevention", r.error());
  });
  pageScripts_->scheduleDragOverlay();
  return {};
}

int App::run() {
  if (auto r = start(); !r) {
    logError("start", r.error());
    return 1;
  }
  if (auto r = app_->run(); !r) {
    logLine(r.error().message());
    return 1;
  }
  return 0;
}

void App::registerHandlers() {
  app_->onCustomEvent("desktop:show-device", guarded([this](const shell::CustomEvent& e) {
                        if (e.sender == "main") devicePanel_->ShowDevicePanel();
                      }));
  app_->onCustomEvent("desktop:toggle-maximise", guarded([this](const shell::CustomEvent&) {
                        if (window_) window_->toggleMaximise();
                      }));
  app_->onCustomEvent("desktop:minimise", guarded([this](const shell::CustomEvent&) {
                        if (window_) window_->minimise();
                      }));
  app_->onCustomEvent("desktop:close",
                      guarded([this](const shell::CustomEvent&) { hideToTray(); }));
  window_->onEvent(shell::WindowEvent::NavigationCompleted, guarded([this] {
                     pageScripts_->scheduleDragOverlay();
                     if (booted_.exchange(true)) return;
                     tasks_.spawn([this](const Context&) { boot(); });
                     startBackgroundPreparation();
                   }));
}

void App::startBackgroundPreparation() {
  if (!config_.startupTask) return;
  // Started once the sign-in page is there, so that it does not compete with
  // the page for the processor. It is one of the App's tasks: shut-down ends
  // its context (the preparation stops between two files of the package,
  // and the next start begins it again) and waits for it.
  tasks_.spawn([task = config_.startupTask](const Context& ctx) {
    platform::lowerThisThreadPriority();
    task(ctx);
  });
}

void App::boot() {
  {
    std::lock_guard lock(mu_);
    ++bootID_;
  }
  Settings settings = store_->get();
  if (!settings.CompanyRemember) return;
  login_->resumeCompanyLogin(companyServerURL(settings));
}

void App::showDashboard(const std::string& url) {
  if (!window_) return;
  window_->navigate(url);
  pageScripts_->scheduleDragOverlay();
  auto delay = config_.timings.dashboardPrefs;
  tasks_.spawn([this, delay](const Context& ctx) {
    if (ctx.waitFor(delay)) return;
    applyDashboardPrefs(store_->get());
  });
  setStatus(desktopText(store_->get().Locale, "status.ready"));
}

void App::setStatus(const std::string& text) {
  if (app_) app_->emitEvent("desktop:status", toJson(json::array{json::value(text)}));
}

void App::requestQuit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  if (app_) app_->quit();
}

bool App::quitting() {
  std::lock_guard lock(mu_);
  return quitting_;
}

std::uint64_t App::bootCount() {
  std::lock_guard lock(mu_);
  return bootID_;
}

std::string App::companyURL() { return session_.url(); }

std::shared_ptr<company::Client> App::companyClient() { return session_.client(); }

std::string App::companyUIOrigin() { return session_.uiOrigin(); }

std::string App::workspaceNonce() { return session_.nonce(); }

void App::companyChanged() {
  std::lock_guard lock(mu_);
  ++bootID_;
  killChildLocked();
}

Result<std::string> App::companyUIEntry(const std::string& root, const std::string& fragment) {
  auto readArchive = [this]() -> Result<std::string> { return readAsset("company-dashboard.zip"); };
  std::string locale = store_->get().Locale;
  auto records = localui::companyUIRecordsDir(config_.dataDir);
  localui::StartOptions options;
  options.onSessionRejected = [this] { notifier_->sessionExpired(); };
  return session_.uiEntry(root, fragment, locale, readArchive, records, options);
}

Result<std::string> App::readAsset(std::string_view path) {
  auto bytes = config_.assets ? config_.assets(path) : std::nullopt;
  if (!bytes) return fail("open assets/" + std::string(path) + ": file does not exist");
  return std::string(*bytes);
}

void App::executeInMain(const std::string& origin, const std::string& script) {
  if (window_ && !origin.empty()) window_->executeScriptFor({origin}, script);
}

void App::refreshNavigation(const SessionState& state) {
  std::vector<std::string> allowed;
  if (app_) allowed.push_back(app_->pageOrigin());
  if (!state.uiOrigin.empty()) {
    allowed.push_back(state.uiOrigin);
  } else if (!state.url.empty()) {
    allowed.push_back(origin::webOrigin(state.url));
  }
  std::lock_guard lock(navMu_);
  allowedOrigins_ = std::move(allowed);
}

std::vector<std::string> App::navigableOrigins() {
  std::lock_guard lock(navMu_);
  return allowedOrigins_;
}

shell::Navigation App::decideNavigation(const std::string&, const std::string& url,
                                        bool newWindow) {
  if (!newWindow) {
    std::lock_guard lock(navMu_);
    if (origin::originListed(url, allowedOrigins_)) return shell::Navigation::Allow;
  }
  // Everything else that a browser can open goes to the system's browser;
  // the window stays where it is.
  if (validateOpenURL(url)) return shell::Navigation::OpenExternally;
  return shell::Navigation::Refuse;
}

void App::killChildLocked() {
  if (cmd_ && cmd_->pid > 0) platform::killProcessTree(cmd_->pid);
  cmd_.reset();
}

void App::addOperation(const std::string& name, Operation op) { operations_[name] = std::move(op); }

void App::setChildProcess(ChildProcess child) {
  std::lock_guard lock(mu_);
  cmd_ = child;
}

void App::stopRuntimeBeforeJoin() {
  // A task may be waiting on the runtime (a request whose line the runtime
  // does not read); ending the runtime is what releases it.
  tasks_.context().cancel();
  session_.update([&](SessionState& s) {
    if (runtimeSupervisor_) runtimeSupervisor_->stopCompanyRuntimeLocked(s);
  });
}

Result<void> App::serviceShutdown() {
  // The App's destruction waits for this, should the framework stop waiting.
  auto self = gate_.enterAlways();
  // No page call or event starts from here on.
  gate_.close();
  // Background work first: no task may touch the state torn down below.
  notifier_->stop();
  stopRuntimeBeforeJoin();
  tasks_.shutdown();
  auto client = session_.update([&](SessionState& s) {
    runtimeSupervisor_->stopCompanyRuntimeLocked(s);
    return s.client;
  });
  session_.closeUI();
  // The revocation goes out without the session's lock: it waits on the
  // network for up to the client's revoke time.
  if (client) client->Close(true);
  // Page calls still running (their contexts have ended with the
  // framework's, and the client's session with Close) finish before the
  // units go; the App's destruction waits for any left after this.
  if (!gate_.waitEmpty(kCallsAtShutdown, 1))
    logLine("desktop service shut down: page calls still running");
  if (auto r = sleep_->set(false); !r) logError("release sleep prevention", r.error());
  {
    std::lock_guard lock(mu_);
    killChildLocked();
  }
  logLine("desktop service shut down");
  return {};
}

// ---- Settings and preferences ------------------------------------------

Settings App::GetSettings() { return store_->get(); }

Reply<Settings> App::GetSettingsStatus() {
  Settings cur = store_->get();
  if (!app_) return {cur, std::nullopt};
  auto status = app_->autostartEnabled();
  if (!status) return {cur, status.error().wrap("read autostart status")};
  if (*status != cur.Autostart && store_->managed("autostart")) {
    // Changed outside the desktop; the organisation's choice is put back.
    if (auto r = setAutostart(cur.Autostart); r.error) return {cur, r.error};
  } else if (*status != cur.Autostart) {
    cur.Autostart = *status;
    if (auto r = store_->save(cur); !r) return {cur, r.error()};
  }
  return {cur, std::nullopt};
}

Reply<bool> App::setAutostart(bool enabled) {
  if (!app_) return {false, Error("autostart is unavailable before the application starts")};
  if (enabled) {
    if (auto r = app_->enableAutostart(); !r) return {false, r.error().wrap("enable autostart")};
  } else {
    if (auto r = app_->disableAutostart(); !r) return {false, r.error().wrap("disable autostart")};
  }
  auto status = app_->autostartEnabled();
  if (!status) return {false, status.error().wrap("read autostart status")};
  if (*status == enabled) return {*status, std::nullopt};
  return {*status, Error("autostart state did not update")};
}

Reply<Settings> App::SaveSettings(const Settings& next) {
  auto prev = GetSettingsStatus();
  if (prev.error) return prev;
  if (auto r = store_->checkManaged(next); !r) return {prev.value, r.error()};
  auto actual = setAutostart(next.Autostart);
  if (actual.error) return {prev.value, actual.error};
  if (auto r = sleep_->set(next.PreventSleep); !r) {
    if (auto undo = setAutostart(prev.value.Autostart); undo.error)
      logError("rollback autostart after sleep prevention failure", *undo.error);
    return {prev.value, r.error()};
  }
  // The connection fields are the store's own; save() keeps them.
  Settings record;
  record.Locale = next.Locale;
  record.Autostart = actual.value;
  record.MinimizeToTray = next.MinimizeToTray;
  record.PreventSleep = next.PreventSleep;
  record.Port = next.Port;
  // A page that does not show the choice keeps it.
  record.localTaskIsolation =
      next.localTaskIsolation.empty() ? prev.value.localTaskIsolation : next.localTaskIsolation;
  if (record.localTaskIsolation != kIsolationOn && record.localTaskIsolation != kIsolationOff)
    return {prev.value, Error("unsupported localTaskIsolation value")};
  record.notifyAgentWrites = next.notifyAgentWrites;
  if (auto r = store_->save(record); !r) return {prev.value, r.error()};
  Settings saved = store_->get();
  if (saved.localTaskIsolation != prev.value.localTaskIsolation) {
    // The running runtime keeps the rights it started with; the next one
    // starts under the new choice.
    session_.update([&](SessionState& s) { runtimeSupervisor().stopCompanyRuntimeLocked(s); });
  }
  applyDashboardPrefs(saved);
  return {saved, std::nullopt};
}

Reply<Settings> App::SaveLoginLocale(const std::string& locale) {
  if (locale != "zh" && locale != "en") return {store_->get(), Error("unsupported locale")};
  if (auto r = store_->saveLocale(locale); !r) return {store_->get(), r.error()};
  applyDesktopBranding(locale);
  return {store_->get(), std::nullopt};
}

void App::applyDashboardPrefs(const Settings& settings) {
  applyDesktopBranding(settings.Locale);
  if (window_)
    window_->executeScriptFor(navigableOrigins(),
                              "(function(){try{localStorage.setItem('kestrune:ui-locale'," +
                                  jsonQuote(settings.Locale) + ");}catch(e){}})();");
}

void App::applyDesktopBranding(const std::string& locale) {
  BrandingTexts t = brandingTexts(locale);
  if (window_) window_->setTitle(t.mainTitle);
  if (settingsWindow_) settingsWindow_->setTitle(t.settingsTitle);
  if (companyWindow_) companyWindow_->setTitle(t.devicePanelTitle);
  if (tray_) tray_->setTooltip(t.trayTooltip);
  // The tooltip also names the server and the device state.
  if (tray_) notifier_->refreshTray();
}

// ---- Windows and tray ----------------------------------------------------

void App::hideToTray() {
  if (window_) window_->hide();
}

void App::showWindow() {
  if (!window_) return;
  if (window_->isMinimised()) window_->unMinimise();
  window_->show();
  window_->focus();
}

void App::toggleMainWindow() {
  if (!window_) return;
  if (!window_->isVisible() || window_->isMinimised()) {
    showWindow();
  } else {
    hideToTray();
  }
}

void App::onTrayLeftClick() { trayClicks_->onLeftClick(); }

void App::restoreMainAfterDockClick(shell::Window* main, shell::Window* settings) {
  if (settings) settings->hide();
  if (!main) return;
  if (main->isMinimised()) main->unMinimise();
  main->show();
  main->focus();
}

void App::HideSettings() {
  if (settingsWindow_) settingsWindow_->hide();
}


// ---- Service operations ----------------------------------------------------

void App::registerOperations() {
  auto none = [](auto fn) {
    return [fn](const json::array&, const shell::CallContext&) -> Result<json::value> {
      fn();
      return json::value(nullptr);
    };
  };
  operations_["GetSettings"] = [this](const json::array&, const shell::CallContext&) {
    json::object o = settingsToJson(GetSettings());
    addPolicyView(o, policy());
    return Result<json::value>(json::value(std::move(o)));
  };
  operations_["GetSettingsStatus"] = [this](const json::array&, const shell::CallContext&) {
    return settingsResult(GetSettingsStatus(), policy());
  };
  operations_["SaveSettings"] = [this](const json::array& args, const shell::CallContext&) {
    const json::value* v = arg(args, 0);
    return settingsResult(SaveSettings(settingsFromPage(v ? *v : json::value())), policy());
  };
  operations_["SaveLoginLocale"] = [this](const json::array& args, const shell::CallContext&) {
    return settingsResult(SaveLoginLocale(stringArg(args, 0)), policy());
  };
  operations_["ShowMain"] = none([this] { ShowMain(); });
  operations_["HideSettings"] = none([this] { HideSettings(); });
  operations_["Quit"] = none([this] { Quit(); });
  operations_["OpenExternal"] = [this](const json::array& args,
                                       const shell::CallContext&) -> Result<json::value> {
    if (auto r = events_->OpenExternal(stringArg(args, 0)); !r) return fail(r.error());
    return json::value(nullptr);
  };
}

// Which window's page may call which operation. Third-party scripts run in
// the sign-in page (the verification providers' widgets), so each page gets
// the operations it needs and no more; the gates of the sign-in flow and the
// device panel still apply on top.
bool App::pageMayCall(const std::string& operation, const shell::Window* window) const {
  constexpr unsigned Main = 1, Prefs = 2, Panel = 4;
  // Operations with a gate of their own (the sign-in page's, the device
  // panel's) answer other windows with that gate's text.
  constexpr unsigned Gated = Main | Prefs | Panel;
  static const std::map<std::string, unsigned, std::less<>> callers = {
      {"GetSettings", Main | Prefs | Panel},
      {"GetSettingsStatus", Prefs},
      {"SaveSettings", Prefs},
      {"SaveLoginLocale", Main},
      {"ShowMain", Prefs},
      {"HideSettings", Prefs},
      {"Quit", Prefs},
      {"ShowCompany", Prefs},
      {"GetCompanyMode", Main | Panel},
      {"SupportsLocalMode", Panel},
      {"GetLoginConfig", Gated},
      {"SaveLoginAddress", Gated},
      {"LoginCompany", Gated},
      {"ConfigureCompany", Gated},
      {"UseLocalMode", Gated},
      {"PairCompany", Gated},
      {"CompanyStatus", Gated},
      {"DisconnectCompany", Gated},
      {"CompanyGrants", Gated},
      {"AddCompanyDirectory", Gated},
      {"RevokeCompanyDirectory", Gated},
      {"CompanyResults", Gated},
      {"RevealCompanyResult", Gated},
      {"GetAbout", Prefs},
      {"OpenLogFolder", Prefs},
      {"OpenLicenceNotices", Prefs},
  };

  unsigned caller = window == window_ ? Main : window == settingsWindow_ ? Prefs
                  : window == companyWindow_ ? Panel : 0;
  auto it = callers.find(operation);
  return caller && it != callers.end() && (it->second & caller);
}

Result<std::string> App::callOperation(const std::string& operation, const std::string& argsJson,
                                       const shell::CallContext& call) {
  auto pass = gate_.enter();
  if (!pass) return fail(kShuttingDown);
  auto it = operations_.find(operation);
  if (it == operations_.end()) return fail("unknown operation " + operation);
  // A call without a window comes from the process itself (never from a page).
  if (call.window && !pageMayCall(operation, call.window))
    return fail(operation + " is not available to this page");
  json::array args;
  if (!argsJson.empty()) {
    auto parsed = parseJson(argsJson);
    if (!parsed || !parsed->is_array()) return fail("invalid arguments");
    args = std::move(parsed->get_array());
  }
  auto result = it->second(args, call);
  if (!result) {
    // What the page is about to show the employee.
    if (call.window) logError(operation, result.error());
    return fail(result.error());
  }
  return toJson(*result);
}

}  // namespace kestrune::app
