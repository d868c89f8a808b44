#include "shell_qt/qt_application.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QMessageLogContext>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/burst_limit.h"
#include "base/file_io.h"
#include "base/log.h"
#include "platform/autostart.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "shell/assets.h"
#include "shell_qt/asset_scheme.h"
#include "shell_qt/engine_switches.h"
#include "shell_qt/page_protocol.h"
#include "shell_qt/page_runtime.h"
#include "shell_qt/qt_tray.h"
#include "shell_qt/qt_window.h"
#include "shell_qt/request_guard.h"
#include "shell_qt/ui_dispatcher.h"

namespace kestrune::shell_qt {

namespace {

// Handlers may block (a folder dialog, a network call); the pool grows to
// this many threads before further work waits for a free one.
constexpr int kMaxWorkers = 64;
// How long the end of the application waits for ServiceShutdown, and then
// for handlers still running.
constexpr auto kShutdownWait = std::chrono::seconds(60);
constexpr int kWorkerDrainMs = 5000;

// The engine's arguments, settled by prepareQtProcess before any thread
// exists and only read afterwards.
EngineSetup& engineSetup() {
  static EngineSetup setup;
  return setup;
}
bool processPrepared = false;
// KESTRUNE_LOG_WEB_ENGINE=1: the engine's and Qt's own messages reach
// standard error as they always would. Otherwise they are dropped, save
// Qt's critical and fatal ones, which join the desktop's log.
bool logWebEngine = false;

void desktopMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  if (type != QtCriticalMsg && type != QtFatalMsg) return;
  // Pages' console errors are the pages' business.
  if (context.category && std::string_view(context.category) == "js") return;
  std::string line = "qt";
  if (context.category && std::string_view(context.category) != "default")
    line += std::string(" (") + context.category + ")";
  line += ": " + message.toStdString();
  logLine(line);
}

// The only addresses the system's handler is asked to open.
bool openableExternally(const QUrl& target) {
  std::string scheme = target.scheme().toLower().toStdString();
  return target.isValid() &&
         (((scheme == "http" || scheme == "https") && !target.host().isEmpty()) ||
          (scheme == "mailto" && !target.path().isEmpty()));
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class QtApplication : public shell::Application {
 public:
  QtApplication(const shell::ApplicationOptions& options, const char* argv0) : options_(options) {
    // The engine takes its switches from the arguments after
    // --webEngineArgs; nothing of the process's own command line goes there.
    arguments_.push_back(argv0 ? argv0 : "kestrune");
    const EngineSetup& engine = engineSetup();
    if (!engine.arguments.empty()) {
      arguments_.push_back("--webEngineArgs");
      arguments_.insert(arguments_.end(), engine.arguments.begin(), engine.arguments.end());
    }
    for (std::string& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(arguments_.size());
    qapp_ = std::make_unique<QApplication>(argc_, argv_.data());
    QCoreApplication::setApplicationName(QString::fromStdString(options_.name));
    QGuiApplication::setQuitOnLastWindowClosed(options_.quitOnLastWindowClosed);
    receiver_ = new QObject();
    ui_ = std::make_unique<UiDispatcher>(receiver_);
    pool_ = std::make_unique<QThreadPool>();
    pool_->setMaxThreadCount(kMaxWorkers);

    shell_.ui = ui_.get();
    shell_.service = options_.service;
    shell_.appContext = appContext_;
    shell_.runWorker = [this](std::function<void()> fn) { runWorker(std::move(fn)); };
    shell_.dispatchEvent = [this](const shell::CustomEvent& event) { dispatchEvent(event); };
    shell_.decideNavigation = [this](const std::string& window, const std::string& url,
                                     bool newWindow) {
      return decideNavigation(window, url, newWindow);
    };
    shell_.openExternally = [this](const std::string& window, const std::string& url) {
      // A page can ask for new windows or navigate away in a loop (window.open
      // of a frame escapes the page's link catcher): bounded like opens by
      // event, with room for a page that offers several links at once.
      switch (opens_.take(window, BurstLimit::Clock::now())) {
        case BurstLimit::Verdict::open:
          break;
        case BurstLimit::Verdict::dropLogged:
          logLine("open external url: window " + window +
                  " asks to open addresses too often; dropped until it slows down");
          return;
        case BurstLimit::Verdict::drop:
          return;
      }
      // Asked from inside the engine's navigation callbacks: open once they
      // have returned.
      QTimer::singleShot(0, receiver_, [url] {
        if (auto opened = openWithSystem(url); !opened)
          logError("open external url", opened.error());
      });
    };
  }

  // Second phase: things that can fail.
  bool setUp() {
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!library.open(QIODevice::ReadOnly)) {
      logLine("web channel: Qt's qwebchannel.js is missing");
      return false;
    }
    QByteArray channelJs = library.readAll();
    scripts_.bridgeWorld = QString::fromStdString(
        bridgeWorldScript(std::string_view(channelJs.data(), channelJs.size())));
    scripts_.facade = QString::fromStdString(pageFacadeScript(options_.flagsJson));

    // Pages keep their local storage between runs, as a browser would.
    auto storage = platform::kestruneHome() / "webview";
    if (auto made = makeDirs(storage, 0700); made) {
      profile_ = new QWebEngineProfile(QString::fromStdString(lowerCase(options_.name)));
      profile_->setPersistentStoragePath(QString::fromStdString(storage.string()));
      profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    } else {
      logError("web storage", made.error());
      profile_ = new QWebEngineProfile();
    }
    shell::AssetLookup assets = options_.assets;
    if (!assets) assets = [](std::string_view path) { return findAsset(path); };
    schemeHandler_ = new AssetSchemeHandler(std::move(assets), profile_);
    profile_->installUrlSchemeHandler(QByteArray(kPageScheme.data(), qsizetype(kPageScheme.size())),
                                      schemeHandler_);
    // Loopback is reachable exactly where a window may go: the origins the
    // navigation policy lets a window show.
    requestGuard_ = new RequestGuard(
        [this](const std::string& origin) {
          return decideNavigation(std::string(), origin + "/", false) == shell::Navigation::Allow;
        },
        profile_);
    profile_->setUrlRequestInterceptor(requestGuard_);
    return true;
  }

  ~QtApplication() override {
    ui_->stop();
    appContext_.cancel();
    if (!pool_->waitForDone(kWorkerDrainMs)) {
      // A handler is still running and may touch windows: leave everything
      // in place for the few moments until the process ends.
      logLine(
          "shutdown: handlers still running; leaving the interface objects to the process exit");
      (void)pool_.release();
      for (auto& window : windows_) (void)window.release();
      for (auto& tray : trays_) (void)tray.release();
      (void)qapp_.release();
      return;
    }
    trays_.clear();
    windows_.clear();  // pages go before their profile
    delete profile_;
    delete receiver_;
    pool_.reset();
    qapp_.reset();
  }

  shell::Window* newWindow(const shell::WindowOptions& options) override {
    return ui_->invoke<shell::Window*>(
        [this, &options]() -> shell::Window* {
          shell::WindowOptions own = options;
          if (own.name.empty()) own.name = "window-" + std::to_string(++unnamedWindows_);
          windows_.push_back(
              std::make_unique<QtWindow>(shell_, profile_, scripts_, std::move(own)));
          return windows_.back().get();
        },
        nullptr);
  }

  shell::Tray* newTray() override {
    return ui_->invoke<shell::Tray*>(
        [this]() -> shell::Tray* {
          trays_.push_back(std::make_unique<QtTray>(shell_));
          return trays_.back().get();
        },
        nullptr);
  }

  Result<void> run() override {
    if (!ui_->onUiThread()) return fail("run: not on the thread that created the application");
    if (options_.service) {
      if (auto started = options_.service->serviceStartup(); !started)
        return wrapped("service startup", started.error());
    }
    QTimer::singleShot(0, receiver_, [this] {
      std::vector<std::function<void()>> handlers;
      {
        std::lock_guard lock(handlersMu_);
        handlers = started_;
        running_ = true;
      }
      for (auto& handler : handlers) runWorker(std::move(handler));
      // Where no system tray exists (a bare X server) nothing could ever show
      // the tray's window; this shows it once, as a right click would.
      if (platform::getEnv("KESTRUNE_SHOW_TRAY_WINDOW") == "1")
        for (auto& tray : trays_) tray->showAttachedWindow();
    });
    int status = qapp_->exec();

    appContext_.cancel();
    for (auto& dialog : dialogs_)
      if (dialog) dialog->reject();
    if (options_.service) {
      // ServiceShutdown may still use windows; the UI thread keeps carrying
      // out their operations while it waits.
      auto done = std::make_shared<std::atomic<bool>>(false);
      UiDispatcher* ui = ui_.get();
      shell::Service* service = options_.service;
      runWorker([done, ui, service] {
        if (auto ended = service->serviceShutdown(); !ended)
          logError("service shutdown", ended.error());
        *done = true;
        ui->wake();
      });
      if (!ui_->serviceUntil([&] { return done->load(); },
                             UiDispatcher::Clock::now() + kShutdownWait))
        logLine("service shutdown: still running after 60 seconds; ending anyway");
    }
    ui_->stop();
    if (status != 0) return fail("event loop ended with status " + std::to_string(status));
    return {};
  }

  void quit() override {
    // exit(), not quit(): Qt's quit() first asks every window to close, and
    // windows that hide instead of closing would cancel it.
    QMetaObject::invokeMethod(
        receiver_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }

  void emitEvent(const std::string& name, const std::string& dataJson) override {
    ui_->post([this, name, dataJson] {
      for (auto& window : windows_) window->deliverEvent(name, dataJson);
    });
  }

  void onCustomEvent(const std::string& name,
                     std::function<void(const shell::CustomEvent&)> handler) override {
    std::lock_guard lock(handlersMu_);
    byName_.emplace(name, std::move(handler));
  }

  void addEventListener(std::function<void(const shell::CustomEvent&)> listener) override {
    std::lock_guard lock(handlersMu_);
    everyEvent_.push_back(std::move(listener));
  }

  void onStarted(std::function<void()> handler) override {
    std::lock_guard lock(handlersMu_);
    if (running_)
      runWorker(handler);
    else
      started_.push_back(std::move(handler));
  }

  void onDockReopen(std::function<void(shell::HookEvent&)> handler) override {
    // There is no dock outside macOS; the handler is kept and never called.
    std::lock_guard lock(handlersMu_);
    dockReopen_.push_back(std::move(handler));
  }

  void setIcon(std::string_view png) override {
    QByteArray bytes(png.data(), qsizetype(png.size()));
    ui_->post([bytes] {
      QPixmap pixmap;
      if (pixmap.loadFromData(bytes))
        QApplication::setWindowIcon(QIcon(pixmap));
      else
        logLine("application icon: the image cannot be read");
    });
  }

  bool darkTheme() override {
    // Qt 6.4 has no colour-scheme query; a theme is dark when its text is
    // lighter than its window background.
    return ui_->invoke<bool>(
        [] {
          QPalette palette = QGuiApplication::palette();
          return palette.color(QPalette::WindowText).lightness() >
                 palette.color(QPalette::Window).lightness();
        },
        false);
  }

  Result<void> openExternal(const std::string& url) override {
    return ui_->invoke<Result<void>>([url] { return openWithSystem(url); },
                                     fail("application is not ready"));
  }

  Result<void> enableAutostart() override {
    auto entry = autostartEntry();
    if (!entry) return fail(entry.error());
    return platform::enableAutostart(*entry);
  }

  Result<void> disableAutostart() override {
    auto entry = autostartEntry();
    if (!entry) return fail(entry.error());
    return platform::disableAutostart(*entry);
  }

  Result<bool> autostartEnabled() override {
    auto entry = autostartEntry();
    if (!entry) return fail(entry.error());
    return platform::autostartEnabled(*entry);
  }

  std::string pageOrigin() const override { return std::string(shell_qt::kPageOrigin); }

  void setNavigationPolicy(shell::NavigationPolicy policy) override {
    std::lock_guard lock(policyMu_);
    policy_ = std::move(policy);
  }

  Result<std::string> chooseFolder(const std::string& title, shell::Window* parent) override {
    if (ui_->onUiThread()) return fail("folder dialog: cannot wait on the interface thread");
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    QString caption = QString::fromStdString(title);
    bool posted = ui_->post([this, promise, caption, parent] {
      // Only windows of this application can own the dialog.
      QWidget* owner = nullptr;
      for (auto& window : windows_)
        if (window.get() == parent) owner = window->widget();
      auto* dialog = new QFileDialog(owner, caption);
      // One existing or new directory; links are followed as the dialog
      // shows them (no DontResolveSymlinks), nothing is read-only.
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOptions(QFileDialog::ShowDirsOnly);
      dialog->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise](int result) {
        QStringList chosen = dialog->selectedFiles();
        std::string path;
        if (result == QDialog::Accepted && !chosen.isEmpty()) path = chosen.front().toStdString();
        try {
          promise->set_value(path);
        } catch (const std::future_error&) {
        }
      });
      dialogs_.erase(std::remove_if(dialogs_.begin(), dialogs_.end(),
                                    [](const QPointer<QFileDialog>& d) { return d.isNull(); }),
                     dialogs_.end());
      dialogs_.emplace_back(dialog);
      dialog->open();
      dialog->raise();
      dialog->activateWindow();
    });
    if (!posted) return std::string();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::string();  // the dialog went away with the application
    }
  }

 private:
  Result<platform::AutostartEntry> autostartEntry() const {
    auto executable = platform::executablePath();
    if (!executable) return wrapped("autostart", executable.error());
    return platform::AutostartEntry{lowerCase(options_.name), *executable};
  }

  // UI thread: the installed policy, or the desktop's own pages only.
  shell::Navigation decideNavigation(const std::string& window, const std::string& url,
                                     bool newWindow) {
    shell::NavigationPolicy policy;
    {
      std::lock_guard lock(policyMu_);
      policy = policy_;
    }
    if (!policy)
      return !newWindow && isOwnOriginUrl(url) ? shell::Navigation::Allow
                                               : shell::Navigation::Refuse;
    try {
      return policy(window, url, newWindow);
    } catch (const std::exception& e) {
      logLine(std::string("navigation policy: ") + e.what());
      return shell::Navigation::Refuse;
    }
  }

  // UI thread.
  static Result<void> openWithSystem(const std::string& url) {
    QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!openableExternally(target)) return fail("url is not allowed");
    if (QDesktopServices::openUrl(target)) return {};
    // Sessions whose platform plugin has no desktop services (offscreen,
    // some minimal window managers): the system's default handler directly.
    return platform::openAddress(target.toString(QUrl::FullyEncoded).toStdString());
  }

  void runWorker(std::function<void()> fn) {
    pool_->start([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        logLine(std::string("handler failed: ") + e.what());
      } catch (...) {
        logLine("handler failed");
      }
    });
  }

  void dispatchEvent(const shell::CustomEvent& event) {
    std::vector<std::function<void(const shell::CustomEvent&)>> handlers;
    {
      std::lock_guard lock(handlersMu_);
      auto [first, last] = byName_.equal_range(event.name);
      for (auto it = first; it != last; ++it) handlers.push_back(it->second);
      handlers.insert(handlers.end(), everyEvent_.begin(), everyEvent_.end());
    }
    for (auto& handler : handlers)
      runWorker([handler = std::move(handler), event] { handler(event); });
  }

  shell::ApplicationOptions options_;
  // QApplication keeps pointers into these for its lifetime.
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  int argc_ = 0;
  std::unique_ptr<QApplication> qapp_;
  QObject* receiver_ = nullptr;
  std::unique_ptr<UiDispatcher> ui_;
  std::unique_ptr<QThreadPool> pool_;
  Context appContext_ = Context::background().withCancel();
  ShellContext shell_;
  PageScripts scripts_;
  QWebEngineProfile* profile_ = nullptr;
  AssetSchemeHandler* schemeHandler_ = nullptr;
  RequestGuard* requestGuard_ = nullptr;
  // Opens of pages' new windows and external links, per window: a burst of
  // 10, then one a second.
  BurstLimit opens_{10, std::chrono::seconds(1)};

  // UI thread only.
  std::vector<std::unique_ptr<QtWindow>> windows_;
  std::vector<std::unique_ptr<QtTray>> trays_;
  std::vector<QPointer<QFileDialog>> dialogs_;
  std::mutex policyMu_;  // guards policy_
  shell::NavigationPolicy policy_;
  int unnamedWindows_ = 0;

  std::mutex handlersMu_;  // guards the handler lists and running_
  std::multimap<std::string, std::function<void(const shell::CustomEvent&)>> byName_;
  std::vector<std::function<void(const shell::CustomEvent&)>> everyEvent_;
  std::vector<std::function<void()>> started_;
  std::vector<std::function<void(shell::HookEvent&)>> dockReopen_;
  bool running_ = false;
};

}  // namespace
}  // namespace kestrune::shell_qt

namespace kestrune {

void prepareQtProcess() {
  using namespace shell_qt;
  if (std::exchange(processPrepared, true)) return;
  // Read once and removed, so that no child process (the engine's helpers,
  // a local runtime, anything they start) inherits them.
  std::string port = platform::getEnv("KESTRUNE_DEVTOOLS_PORT");
  std::string flags = platform::getEnv("QTWEBENGINE_CHROMIUM_FLAGS");
  ::unsetenv("KESTRUNE_DEVTOOLS_PORT");
  ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  engineSetup() = planEngineSetup(port, flags, platform::getEnv("QT_QPA_PLATFORM") == "offscreen");
  logWebEngine = platform::getEnv("KESTRUNE_LOG_WEB_ENGINE") == "1";
  // The engine's own logging (its processes write to standard error
  // directly): fatal messages only, unless asked for.
  if (!logWebEngine) engineSetup().arguments.push_back("--log-level=3");
  for (const std::string& note : engineSetup().notes) logLine(note);
  if (::geteuid() == 0) {
    // Chromium's sandbox refuses to start for root.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    logLine("running as root: the web engine's sandbox is disabled");
  }
}

std::unique_ptr<shell::Application> createQtApplication(const shell::ApplicationOptions& options,
                                                        int& argc, char** argv) {
  using namespace shell_qt;
  prepareQtProcess();
  if (!logWebEngine) qInstallMessageHandler(desktopMessageHandler);
  registerPageScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto app = std::make_unique<QtApplication>(options, argc > 0 && argv ? argv[0] : nullptr);
  if (!app->setUp()) return nullptr;
  return app;
}

}  // namespace kestrune
