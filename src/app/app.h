// The application object: one per process, the spine on which every
// subsystem hangs, and the desktop service whose operations pages call by
// name. It sees the desktop framework only through src/shell.
//
// App keeps construction, start-up order, the registration of operations and
// handlers, and shut-down. State lives with the object that owns its
// invariants: the company session (client, address, local UI server, page
// connection, workspace, runtime) in CompanySession, the sign-in state in
// LoginFlow, the workspace's busy flag in Workspace. Units get what they use
// by reference and reach App only through its public interface.
//
// Locks, in the order in which they may be taken:
//   the runtime start sequence → the session's lock → (the client's lock)
//   the session's lock → mu_;  the session's lock → the settings store's lock;
//   the session's lock → navMu_ (a leaf: the navigation policy reads it on the UI thread)
//   the sign-in lock (LoginFlow) is never held together with the session's lock.
//   None of them is held across network or file I/O, a dialog or a join.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/policy.h"
#include "app/company_session.h"
#include "app/operation_gate.h"
#include "app/settings.h"
#include "app/tasks.h"
#include "app/tray_clicks.h"
#include "base/json.h"
#include "platform/notifications.h"
#include "shell/shell.h"

namespace kestrune::company {
class Client;
struct ClientOptions;
}  // namespace kestrune::company
namespace kestrune::files {
struct Grant;
}
namespace kestrune::localui {
class CompanyUIHost;
}
namespace kestrune::runtime {
class Process;
}

namespace kestrune::app {

class LoginFlow;
class EventBridge;
class PageScripts;
class DevicePanel;
class Workspace;
class RuntimeSupervisor;
class RuntimeBridge;
class Notifier;
struct LoginHandoff;

// Every wait the App's flows make; tests shorten them.
struct AppTimings {
  std::chrono::milliseconds handoff{30'000};        // sign-in hand-off to the web workspace
  std::chrono::milliseconds resumeCheck{8'000};     // a resume nobody acknowledged
  std::chrono::milliseconds injectionPeriod{250};   // page-script refresh cycle
  int injectionCycles = 40;                         // cycles after each trigger
  std::chrono::milliseconds dashboardPrefs{800};    // preferences applied after showDashboard
  std::chrono::milliseconds pairing{20'000};        // workspace "pair"
  std::chrono::milliseconds grant{10'000};          // workspace "choose"/"clear" grant
  std::chrono::milliseconds runtimeInitialize{30'000};
  std::chrono::milliseconds runtimeRequest{45'000};
  std::chrono::milliseconds runtimeRefresh{5'000};
  std::chrono::milliseconds identityTick{1'000};    // runtime identity watcher
  std::chrono::milliseconds notifyBurst{2'000};     // agent writes this close make one notification
  std::chrono::milliseconds notifyBurstLimit{10'000};  // a steady stream still notifies this often
  std::chrono::milliseconds connectionLostNotice{60'000};  // a loss this long is worth telling
  std::chrono::milliseconds trayActivity{3'000};  // the tray's activity mark after a file call
};

// What the process entry hands the App; tests replace the framework, the
// keep-awake facility and the click clock.
struct AppConfig {
  std::filesystem::path dataDir;
  shell::ApplicationFactory makeApplication;
  SleepGuard::Starter sleepStarter;
  std::shared_ptr<ClickClock> clickClock;
  shell::AssetLookup assets;
  // Background work started without waiting for it, at low priority, once
  // the main window's first page has loaded (preparing the local runtime
  // package). It runs among the App's tasks: its context ends at shut-down,
  // which waits for it.
  std::function<void(const Context&)> startupTask;
  // A fresh company client (tests shorten the device channel's timings).
  std::function<std::shared_ptr<company::Client>()> makeClient;
  // The computer's host name, for device names (tests give long or no names).
  std::function<Result<std::string>()> hostName;
  // Shows a file in the system's file manager.
  std::function<Result<void>(const std::string& path)> revealFile;
  // Opens a folder or a file with the system's default handler.
  std::function<Result<void>(const std::string& path)> openPath;
  // The licence notices of the product and the libraries it ships with;
  // empty: looked up beside the installed executable (about.cpp).
  std::filesystem::path licenceNotices;
  // The prepared runtime root (the portable package) for local tasks.
  std::function<Result<std::filesystem::path>()> runtimePackage;
  // The organisation's policy read at start; unset means none.
  std::shared_ptr<const PolicyState> policy;
  // Whether local tasks can be isolated from the rest of the computer here;
  // unset means they cannot. A policy that requires isolation refuses local
  // tasks otherwise.
  std::function<bool()> canIsolateLocalTasks;
  // Connects to the desktop's notification service.
  std::function<Result<std::unique_ptr<platform::NotificationService>>(
      platform::NotificationActionHandler)>
      openNotifications;
  AppTimings timings;
};

// A result that still carries a value when it failed, for operations whose
// callers use the value either way.
template <class T>
struct Reply {
  T value;
  std::optional<Error> error;
};

// A child process owned by the desktop, ended with its whole tree.
struct ChildProcess {
  int pid = 0;
};

class App : public shell::Service {
 public:
  // Start-up steps that need no framework: load the settings, create the
  // store, the sleep guard and derive the company server address.
  explicit App(AppConfig config);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the framework application, the windows, the tray and every
  // handler, and applies the stored choices. Returns an error only when the
  // framework cannot be created.
  Result<void> start();
  // start(), then the event loop. The process's exit status.
  int run();

  // shell::Service
  std::string serviceName() const override { return "desktop"; }
  Result<void> serviceStartup() override { return {}; }
  Result<void> serviceShutdown() override;
  Result<std::string> callOperation(const std::string& operation, const std::string& argsJson,
                                    const shell::CallContext& call) override;

  // Settings and preferences.
  Settings GetSettings();
  Reply<Settings> GetSettingsStatus();
  Reply<Settings> SaveSettings(const Settings& next);
  Reply<Settings> SaveLoginLocale(const std::string& locale);
  Reply<bool> setAutostart(bool enabled);
  void applyDashboardPrefs(const Settings& settings);
  void applyDesktopBranding(const std::string& locale);

  // Windows and tray.
  void ShowMain() { showWindow(); }
  void HideSettings();
  void Quit() { requestQuit(); }
  void hideToTray();
  void showWindow();
  void toggleMainWindow();
  void onTrayLeftClick();
  void restoreMainAfterDockClick(shell::Window* main, shell::Window* settings);

  // The boot address of the company web workspace for a server root; starts
  // or replaces the local UI server as needed (fragment: a sign-in nonce or "resume").
  Result<std::string> companyUIEntry(const std::string& root, const std::string& fragment);

  void boot();
  // Starts the start-up's background work (AppConfig::startupTask).
  void startBackgroundPreparation();
  void showDashboard(const std::string& url);
  void setStatus(const std::string& text);
  void requestQuit();
  bool quitting();

  // The units.
  LoginFlow& login() { return *login_; }
  EventBridge& events() { return *events_; }
  PageScripts& pageScripts() { return *pageScripts_; }
  DevicePanel& devicePanel() { return *devicePanel_; }
  Workspace& workspace() { return *workspace_; }
  RuntimeSupervisor& runtimeSupervisor() { return *runtimeSupervisor_; }
  RuntimeBridge& runtimeBridge() { return *runtimeBridge_; }
  Notifier& notifier() { return *notifier_; }

  // Observers for tests and diagnostics.
  shell::Application* application() const { return app_.get(); }
  shell::Window* mainWindow() const { return window_; }
  shell::Window* settingsWindow() const { return settingsWindow_; }
  shell::Window* devicePanelWindow() const { return companyWindow_; }
  shell::Tray* tray() const { return tray_; }
  SettingsStore& store() { return *store_; }
  SleepGuard& sleepGuard() { return *sleep_; }
  const AppConfig& config() const { return config_; }
  const PolicyState& policy() const { return *config_.policy; }
  TaskGroup& tasks() { return tasks_; }
  std::uint64_t bootCount();
  std::string companyURL();
  std::shared_ptr<company::Client> companyClient();
  // The running local UI server's origin, empty when none runs.
  std::string companyUIOrigin();
  std::string workspaceNonce();
  void setChildProcess(ChildProcess child);
  // The company session every unit shares.
  CompanySession& session() { return session_; }
  // A new server or account: the next boot counts anew and the child process
  // of the previous one ends.
  void companyChanged();

  // ---- Shared helpers of the units -------------------------------------

  // A fresh company client as configured.
  std::shared_ptr<company::Client> newClient();
  // Executes a script in the main window, bound to an origin.
  void executeInMain(const std::string& origin, const std::string& script);
  // The origins the main window may show now (the desktop's own first).
  std::vector<std::string> navigableOrigins();
  // The navigation policy of every window (UI thread).
  shell::Navigation decideNavigation(const std::string& window, const std::string& url,
                                     bool newWindow);
  // Ends the child process tree in cmd_, if any. Caller holds mu_.
  void killChildLocked();
  // The asset's bytes, or an error naming it.
  Result<std::string> readAsset(std::string_view path);

  // fn behind the App's gate: it runs only until shut-down begins, and
  // shut-down waits for it. Every handler given to the framework is one.
  template <class F>
  auto guarded(F fn) {
    return [this, fn = std::move(fn)](auto&&... args) {
      if (auto pass = gate_.enter()) fn(std::forward<decltype(args)>(args)...);
    };
  }

  using Operation =
      std::function<Result<json::value>(const json::array& args, const shell::CallContext& call)>;
  // Registers a service operation (units register theirs at construction).
  void addOperation(const std::string& name, Operation op);

 private:
  friend struct AppTestAccess;  // tests set the session and workspace fields directly

  void registerOperations();
  void registerHandlers();
  void registerShortcuts();        // keyboard.cpp
  void registerAboutOperations();  // about.cpp
  bool pageMayCall(const std::string& operation, const shell::Window* window) const;
  // Cancels the background work and stops the runtime, so that joining the
  // tasks cannot wait on a runtime that no longer reads or answers.
  void stopRuntimeBeforeJoin();
  // Republishes the origins the main window may show (the session calls it
  // under its lock whenever the server or the local UI server changes).
  void refreshNavigation(const SessionState& state);

  AppConfig config_;
  // Declared before the framework application, so that it outlives the
  // framework's workers, which are drained when the application goes.
  OperationGate gate_;
  std::unique_ptr<shell::Application> app_;
  shell::Window* window_ = nullptr;
  shell::Window* settingsWindow_ = nullptr;
  shell::Window* companyWindow_ = nullptr;
  shell::Tray* tray_ = nullptr;
  std::unique_ptr<SettingsStore> store_;
  std::unique_ptr<SleepGuard> sleep_;
  std::unique_ptr<TrayClicks> trayClicks_;
  std::map<std::string, Operation> operations_;

  std::mutex mu_;  // quitting_, cmd_, bootID_
  bool quitting_ = false;
  std::optional<ChildProcess> cmd_;
  std::uint64_t bootID_ = 0;

  // Company session, workspace and runtime.
  CompanySession session_;

  std::mutex navMu_;  // allowedOrigins_
  std::vector<std::string> allowedOrigins_;

  std::atomic<bool> booted_{false};

  // The units; constructed after the state above, destroyed before it.
  std::unique_ptr<LoginFlow> login_;
  std::unique_ptr<EventBridge> events_;
  std::unique_ptr<PageScripts> pageScripts_;
  std::unique_ptr<DevicePanel> devicePanel_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<RuntimeSupervisor> runtimeSupervisor_;
  std::unique_ptr<RuntimeBridge> runtimeBridge_;
  // Made before the first company client, which it watches.
  std::unique_ptr<Notifier> notifier_;

  // Background work; declared last so that it is shut down (joined) first.
  TaskGroup tasks_;
};

// The process entry: runs the desktop with the real platform facilities.
int runDesktop(shell::ApplicationFactory makeApplication);

}  // namespace kestrune::app
