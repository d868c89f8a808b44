// A top-level window hosting one web page, and the page's native bridge.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell_qt/message_queue.h"
#include "shell_qt/shell_context.h"

class QTimer;
class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace kestrune::shell_qt {

class QtWindow;

// The object that the isolated page world reaches through the web channel.
class PageBridge : public QObject {
  Q_OBJECT
 public:
  explicit PageBridge(QtWindow* window) : window_(window) {}

 public Q_SLOTS:
  void send(const QString& message);

 Q_SIGNALS:
  void deliver(const QString& message);

 private:
  QtWindow* window_;
};

class WindowWidget : public QWidget {
 public:
  explicit WindowWidget(QtWindow* window) : window_(window) {}

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QtWindow* window_;
};

struct PageScripts {
  QString bridgeWorld;  // isolated world
  QString facade;       // page world
};

class QtWindow : public shell::Window {
 public:
  // UI thread only.
  QtWindow(ShellContext& shell, QWebEngineProfile* profile, const PageScripts& scripts,
           shell::WindowOptions options);
  ~QtWindow() override;

  std::string name() const override { return name_; }

  void show() override;
  void hide() override;
  void focus() override;
  void minimise() override;
  void unMinimise() override;
  void maximise() override;
  void unMaximise() override;
  void toggleMaximise() override;
  bool isVisible() override;
  bool isMinimised() override;
  bool isMaximised() override;

  void navigate(const std::string& url) override;
  std::string url() override;
  void setTitle(const std::string& title) override;
  void setBackground(shell::Rgba colour) override;
  void executeScriptFor(const std::vector<std::string>& origins,
                        const std::string& script) override;

  void registerHook(shell::WindowEvent event, std::function<void(shell::HookEvent&)> hook) override;
  void onEvent(shell::WindowEvent event, std::function<void()> listener) override;
  void onShortcut(const std::string& keys, std::function<void()> handler) override;

  // UI thread only, for the application and the tray.
  QWidget* widget() const { return widget_; }
  void deliverEvent(const std::string& name, const std::string& dataJson);
  void showAndFocusNow();

  // Called by the widget and the bridge on the UI thread.
  void handleClose(QCloseEvent* event);
  void handleStateChange(Qt::WindowStates old);
  void handleActivationChange();
  void handlePageMessage(const QString& text);

 private:
  struct HeldScript {
    std::vector<std::string> origins;
    QString source;
  };

  // UI thread: the web view, its page and bridge, loading the window's URL.
  void createPage();
  // UI thread: shows the window, creating its page first where that waits
  // for the first show; focus too when asked.
  void showOnUi(bool focus);
  void finishHeldShow();
  void fireListeners(shell::WindowEvent event);
  void applyBackground(shell::Rgba colour);
  void runScriptFor(const std::vector<std::string>& origins, const QString& script);
  // UI thread: runs every script asked for since the last flush.
  void flushScripts();
  // On a worker: reads, checks and routes one page message.
  void processPageMessage(const QString& text, const std::string& pageUrl, bool ownOrigin);
  // Any thread: a reply to the page, sent from the UI thread.
  void sendToPage(const std::string& message);
  void startDrag();

  ShellContext& shell_;
  const std::string name_;
  const shell::WindowOptions options_;
  WindowWidget* widget_ = nullptr;
  QWebEngineView* view_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  PageBridge* bridge_ = nullptr;
  QTimer* dragTimer_ = nullptr;
  QPoint dragOffset_;
  const PageScripts& scripts_;
  QWebEngineProfile* profile_;

  // UI thread. The address the page loads when it is created (loadWhenShown),
  // and the background it gets then.
  std::string pendingUrl_;
  std::optional<shell::Rgba> background_;
  // UI thread: the first show of a window whose page is created then waits
  // for the page to load, so that the window never appears blank.
  bool showHeld_ = false;
  bool focusHeld_ = false;
  QTimer* showTimer_ = nullptr;

  // UI thread: scripts asked for before the first page finished loading,
  // with the origins they are bound to.
  bool pageReady_ = false;
  std::vector<HeldScript> heldScripts_;
  // Scripts asked for from any thread, waiting for the UI thread: a burst
  // (streamed runtime events) becomes one call into the page instead of one
  // each, which is what bounds the event rate.
  std::mutex scriptMu_;  // guards queuedScripts_ and flushPosted_
  std::vector<HeldScript> queuedScripts_;
  bool flushPosted_ = false;
  // UI thread: the page's address as of its last change, shared with the
  // workers that handle its messages.
  std::shared_ptr<const std::string> pageUrl_;
  bool ownOrigin_ = false;
  bool dropLogged_ = false;
  MessageQueue messages_;

  std::mutex mu_;  // guards hooks_ and listeners_
  std::map<shell::WindowEvent, std::vector<std::function<void(shell::HookEvent&)>>> hooks_;
  std::map<shell::WindowEvent, std::vector<std::function<void()>>> listeners_;
};

}  // namespace kestrune::shell_qt
