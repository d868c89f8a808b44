#include "shell_qt/qt_application.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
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
#include <charconv>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "platform/autostart.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "shell/assets.h"
#include "shell_qt/asset_scheme.h"
#include "shell_qt/page_protocol.h"
#include "shell_qt/page_runtime.h"
#include "shell_qt/qt_tray.h"
#include "shell_qt/qt_window.h"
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

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Everything the web engine reads from the environment is settled before the
// QApplication exists.
void prepareEnvironment() {
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  std::string port = platform::getEnv("KESTRUNE_DEVTOOLS_PORT");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535) {
      setEnv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(value));
      logLine("devtools: remote debugging on 127.0.0.1:" + std::to_string(value));
    } else {
      logLine("devtools: KESTRUNE_DEVTOOLS_PORT is not a port number; remote debugging stays off");
    }
  }
  if (::geteuid() == 0) {
    // Chromium's sandbox refuses to start for root.
    setEnv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    logLine("running as root: the web engine's sandbox is disabled");
  }
  if (platform::getEnv("QTWEBENGINE_CHROMIUM_FLAGS").empty() &&
      platform::getEnv("QT_QPA_PLATFORM") == "offscreen")
    setEnv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class QtApplication : public shell::Application {
 public:
  QtApplication(const shell::ApplicationOptions& options, const char* argv0)
      : options_(options), argv0_(argv0 ? argv0 : "kestrune") {
    argv_[0] = argv0_.data();
    argv_[1] = nullptr;
    qapp_ = std::make_unique<QApplication>(argc_, argv_);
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
  }

  // Second phase: things that can fail.
  bool setUp() {
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!library.open(QIODevice::ReadOnly)) {
      logLine("web channel: Qt's qwebchannel.js is missing");
      return false;
    }
    QByteArray channelJs = library.readAll();
    scripts_.bridgeWorld =
        QString::fromStdString(bridgeWorldScript(std::string_view(channelJs.data(), channelJs.size())));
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
    profile_->installUrlSchemeHandler(
        QByteArray(kPageScheme.data(), qsizetype(kPageScheme.size())), schemeHandler_);
    return true;
  }

  ~QtApplication() override {
    ui_->stop();
    appContext_.cancel();
    if (!pool_->waitForDone(kWorkerDrainMs)) {
      // A handler is still running and may touch windows: leave everything
      // in place for the few moments until the process ends.
      logLine("shutdown: handlers still running; leaving the interface objects to the process exit");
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
          windows_.push_back(std::make_unique<QtWindow>(shell_, profile_, scripts_, std::move(own)));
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
        if (auto ended = service->serviceShutdown(); !ended) logError("service shutdown", ended.error());
        *done = true;
        ui->wake();
      });
      if (!ui_->serviceUntil([&] { return done->load(); }, UiDispatcher::Clock::now() + kShutdownWait))
        logLine("service shutdown: still running after 60 seconds; ending anyway");
    }
    ui_->stop();
    if (status != 0) return fail("event loop ended with status " + std::to_string(status));
    return {};
  }

  void quit() override {
    // exit(), not quit(): Qt's quit() first asks every window to close, and
    // windows that hide instead of closing would cancel it.
    QMetaObject::invokeMethod(receiver_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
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
    QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    std::string scheme = target.scheme().toLower().toStdString();
    bool allowed = target.isValid() &&
                   (((scheme == "http" || scheme == "https") && !target.host().isEmpty()) ||
                    (scheme == "mailto" && !target.path().isEmpty()));
    if (!allowed) return fail("url is not allowed");
    // The system's default handler, started directly: Qt's own route needs
    // a platform plugin with desktop services, which headless sessions lack,
    // and would run on the interface thread.
    return platform::openAddress(target.toString(QUrl::FullyEncoded).toStdString());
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

  Result<std::string> chooseFolder(const std::string& title, shell::Window*) override {
    if (ui_->onUiThread()) return fail("folder dialog: cannot wait on the interface thread");
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    QString caption = QString::fromStdString(title);
    bool posted = ui_->post([this, promise, caption] {
      auto* dialog = new QFileDialog(nullptr, caption);
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly, true);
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
  std::string argv0_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> qapp_;
  QObject* receiver_ = nullptr;
  std::unique_ptr<UiDispatcher> ui_;
  std::unique_ptr<QThreadPool> pool_;
  Context appContext_ = Context::background().withCancel();
  ShellContext shell_;
  PageScripts scripts_;
  QWebEngineProfile* profile_ = nullptr;
  AssetSchemeHandler* schemeHandler_ = nullptr;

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

std::unique_ptr<shell::Application> createQtApplication(const shell::ApplicationOptions& options,
                                                        int& argc, char** argv) {
  using namespace shell_qt;
  prepareEnvironment();
  registerPageScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto app = std::make_unique<QtApplication>(options, argc > 0 && argv ? argv[0] : nullptr);
  if (!app->setUp()) return nullptr;
  return app;
}

}  // namespace kestrune
