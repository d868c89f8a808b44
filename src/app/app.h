// The application object: one per process, the spine on which every
// subsystem hangs its state, and the desktop service whose operations pages
// call by name. It sees the desktop framework only through src/shell.
//
// Locks: companyMu_ before mu_, and companyMu_ before the settings store's
// lock; loginMu_ is never held together with companyMu_.
#pragma once

#include <atomic>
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

#include "app/settings.h"
#include "app/tray_clicks.h"
#include "base/json.h"
#include "shell/shell.h"

namespace kestrune::company {
class Client;
}
namespace kestrune::localui {
class CompanyUIHost;
}

namespace kestrune::app {

// What the process entry hands the App; tests replace the framework, the
// keep-awake facility and the click clock.
struct AppConfig {
  std::filesystem::path dataDir;
  shell::ApplicationFactory makeApplication;
  SleepGuard::Starter sleepStarter;
  std::shared_ptr<ClickClock> clickClock;
  shell::AssetLookup assets;
  // Background work started at start-up without waiting for it (preparing
  // the local runtime package).
  std::function<void()> startupTask;
  // Settings of the company client's device channel (tests shorten them).
  std::function<std::shared_ptr<company::Client>()> makeClient;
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
  void ShowDevicePanel();
  void ShowCompany();
  std::string GetCompanyMode();
  void hideToTray();
  void showWindow();
  void toggleMainWindow();
  void onTrayLeftClick();
  void restoreMainAfterDockClick(shell::Window* main, shell::Window* settings);

  // The boot address of the company web workspace for a server root; starts
  // or replaces the local UI server as needed (fragment: a sign-in nonce or "resume").
  Result<std::string> companyUIEntry(const std::string& root, const std::string& fragment);

  void boot();
  void showDashboard(const std::string& url);
  void setStatus(const std::string& text);
  void requestQuit();
  bool quitting();

  // Observers for tests and diagnostics.
  shell::Application* application() const { return app_.get(); }
  shell::Window* mainWindow() const { return window_; }
  shell::Window* settingsWindow() const { return settingsWindow_; }
  shell::Window* devicePanelWindow() const { return companyWindow_; }
  shell::Tray* tray() const { return tray_; }
  SettingsStore& store() { return *store_; }
  SleepGuard& sleepGuard() { return *sleep_; }
  std::uint64_t bootCount();
  std::string companyURL();
  std::shared_ptr<company::Client> companyClient();
  // The running local UI server's origin, empty when none runs.
  std::string companyUIOrigin();
  void setChildProcess(ChildProcess child);

 private:
  using Operation =
      std::function<Result<json::value>(const json::array& args, const shell::CallContext& call)>;
  void registerOperations();
  void registerHandlers();
  void scheduleDragOverlay();

  AppConfig config_;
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

  std::mutex companyMu_;  // company_, companyURL_, companyUI_ and the company-side state
  std::shared_ptr<company::Client> company_;
  std::string companyURL_;
  std::unique_ptr<localui::CompanyUIHost> companyUI_;

  std::mutex loginMu_;  // loginVisible_
  bool loginVisible_ = true;

  std::atomic<bool> booted_{false};
};

// The process entry: runs the desktop with the real platform facilities.
int runDesktop(shell::ApplicationFactory makeApplication);

}  // namespace kestrune::app
