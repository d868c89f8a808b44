#include "shell_qt/qt_window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QColor>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPalette>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "shell_qt/page_protocol.h"
#include "shell_qt/page_runtime.h"
#include "shell_qt/policy_page.h"
#include "shell_qt/ui_dispatcher.h"
#include "shell_qt/web_origin.h"

namespace kestrune::shell_qt {

namespace {

// How long a closing window waits for its hooks. Hooks run on workers and
// normally take microseconds; a hook stuck on a lock must not freeze the
// interface for good, so after this the close is refused and the window stays.
constexpr auto kCloseHookWait = std::chrono::seconds(5);
// Page messages waiting to be handled, in UTF-16 code units: room for two of
// the largest messages the desktop's own pages send.
constexpr std::size_t kMessageBudget = 2 * kMaxMessageBytes;
// How long the first show of a window waits for its page to load.
constexpr int kHeldShowLimitMs = 1500;

QString qstr(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

void PageBridge::send(const QString& message) { window_->handlePageMessage(message); }

void WindowWidget::closeEvent(QCloseEvent* event) { window_->handleClose(event); }

void WindowWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange)
    window_->handleStateChange(static_cast<QWindowStateChangeEvent*>(event)->oldState());
  else if (event->type() == QEvent::ActivationChange)
    window_->handleActivationChange();
  QWidget::changeEvent(event);
}

QtWindow::QtWindow(ShellContext& shell, QWebEngineProfile* profile, const PageScripts& scripts,
                   shell::WindowOptions options)
    : shell_(shell),
      name_(options.name),
      options_(std::move(options)),
      scripts_(scripts),
      profile_(profile),
      pageUrl_(std::make_shared<const std::string>()),
      messages_(shell.runWorker, kMessageBudget) {
  widget_ = new WindowWidget(this);
  Qt::WindowFlags flags = Qt::Window;
  if (options_.frameless) flags |= Qt::FramelessWindowHint;
  if (options_.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  // A tool window stays off the taskbar on X11, Windows and macOS alike.
  if (options_.skipTaskbar) flags |= Qt::Tool;
  widget_->setWindowFlags(flags);
  widget_->setWindowTitle(qstr(options_.title));
  QSize size(std::max(1, options_.width), std::max(1, options_.height));
  if (options_.resizable)
    widget_->resize(size);
  else
    widget_->setFixedSize(size);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    widget_->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
  }

  auto* layout = new QVBoxLayout(widget_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  pendingUrl_ = options_.url;
  background_ = options_.background;
  if (background_) applyBackground(*background_);

  if (options_.hidden && options_.loadWhenShown) return;
  createPage();
  if (!options_.hidden) widget_->show();
}

void QtWindow::createPage() {
  if (page_) return;
  view_ = new QWebEngineView(widget_);
  page_ = new PolicyPage(
      profile_, view_, name_,
      [this](const std::string& url, bool newWindow) {
        return shell_.decideNavigation(name_, url, newWindow);
      },
      [this](const std::string& url) { shell_.openExternally(name_, url); });
  view_->setPage(page_);
  widget_->layout()->addWidget(view_);

  channel_ = new QWebChannel(page_);
  bridge_ = new PageBridge(this);
  bridge_->setParent(channel_);
  channel_->registerObject(QStringLiteral("kestrune"), bridge_);
  page_->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);

  QWebEngineScript bridgeScript;
  bridgeScript.setName(QStringLiteral("kestrune-bridge"));
  bridgeScript.setSourceCode(scripts_.bridgeWorld);
  bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridgeScript.setWorldId(QWebEngineScript::ApplicationWorld);
  bridgeScript.setRunsOnSubFrames(false);
  page_->scripts().insert(bridgeScript);
  QWebEngineScript facadeScript;
  facadeScript.setName(QStringLiteral("kestrune-runtime"));
  facadeScript.setSourceCode(scripts_.facade);
  facadeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
  facadeScript.setWorldId(QWebEngineScript::MainWorld);
  facadeScript.setRunsOnSubFrames(false);
  page_->scripts().insert(facadeScript);

  if (background_) applyBackground(*background_);

  QObject::connect(page_, &QWebEnginePage::urlChanged, widget_, [this](const QUrl& url) {
    auto text = std::make_shared<const std::string>(url.toString(QUrl::FullyEncoded).toStdString());
    ownOrigin_ = isOwnOriginUrl(*text);
    pageUrl_ = std::move(text);
  });
  QObject::connect(page_, &QWebEnginePage::loadFinished, widget_, [this](bool ok) {
    if (!pageReady_) {
      pageReady_ = true;
      // Bound to origins, so decided now, on the page that did load.
      auto held = std::move(heldScripts_);
      heldScripts_.clear();
      for (const HeldScript& script : held) runScriptFor(script.origins, script.source);
    }
    finishHeldShow();
    if (ok) fireListeners(shell::WindowEvent::NavigationCompleted);
  });

  page_->setUrl(QUrl(qstr(resolvePageUrl(pendingUrl_))));
}

QtWindow::~QtWindow() { delete widget_; }

void QtWindow::show() {
  shell_.ui->post([this] { showOnUi(false); });
}

void QtWindow::hide() {
  shell_.ui->post([this] {
    showHeld_ = focusHeld_ = false;
    widget_->hide();
  });
}

void QtWindow::focus() {
  shell_.ui->post([this] {
    if (showHeld_) {
      focusHeld_ = true;
      return;
    }
    widget_->raise();
    widget_->activateWindow();
  });
}

void QtWindow::showAndFocusNow() { showOnUi(true); }

void QtWindow::showOnUi(bool focus) {
  if (!page_) {
    createPage();
    showHeld_ = true;
    // A page that takes long to load still gets its window shown: the
    // person asked for it.
    showTimer_ = new QTimer(widget_);
    showTimer_->setSingleShot(true);
    QObject::connect(showTimer_, &QTimer::timeout, widget_, [this] { finishHeldShow(); });
    showTimer_->start(kHeldShowLimitMs);
  }
  if (showHeld_) {
    focusHeld_ = focusHeld_ || focus;
    return;
  }
  widget_->show();
  if (focus) {
    widget_->raise();
    widget_->activateWindow();
  }
}

void QtWindow::finishHeldShow() {
  if (showTimer_) {
    showTimer_->deleteLater();
    showTimer_ = nullptr;
  }
  if (!std::exchange(showHeld_, false)) return;
  widget_->show();
  if (std::exchange(focusHeld_, false)) {
    widget_->raise();
    widget_->activateWindow();
  }
}

void QtWindow::minimise() {
  shell_.ui->post(
      [this] { widget_->setWindowState(widget_->windowState() | Qt::WindowMinimized); });
}

void QtWindow::unMinimise() {
  shell_.ui->post(
      [this] { widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized); });
}

void QtWindow::maximise() {
  shell_.ui->post(
      [this] { widget_->setWindowState(widget_->windowState() | Qt::WindowMaximized); });
}

void QtWindow::unMaximise() {
  shell_.ui->post(
      [this] { widget_->setWindowState(widget_->windowState() & ~Qt::WindowMaximized); });
}

void QtWindow::toggleMaximise() {
  shell_.ui->post(
      [this] { widget_->setWindowState(widget_->windowState() ^ Qt::WindowMaximized); });
}

bool QtWindow::isVisible() {
  // A window waiting for its first page to load counts as shown.
  return shell_.ui->invoke<bool>([this] { return showHeld_ || widget_->isVisible(); }, false);
}

bool QtWindow::isMinimised() {
  return shell_.ui->invoke<bool>([this] { return widget_->isMinimized(); }, false);
}

bool QtWindow::isMaximised() {
  return shell_.ui->invoke<bool>([this] { return widget_->isMaximized(); }, false);
}

void QtWindow::navigate(const std::string& url) {
  QUrl target(qstr(resolvePageUrl(url)));
  shell_.ui->post([this, url, target] {
    if (page_)
      page_->setUrl(target);
    else
      pendingUrl_ = url;
  });
}

std::string QtWindow::url() {
  return shell_.ui->invoke<std::string>(
      [this] {
        if (!page_) return QUrl(qstr(resolvePageUrl(pendingUrl_))).toString().toStdString();
        return page_->url().toString().toStdString();
      },
      std::string());
}

void QtWindow::setTitle(const std::string& title) {
  QString text = qstr(title);
  shell_.ui->post([this, text] { widget_->setWindowTitle(text); });
}

void QtWindow::setBackground(shell::Rgba colour) {
  shell_.ui->post([this, colour] {
    background_ = colour;
    applyBackground(colour);
  });
}

void QtWindow::applyBackground(shell::Rgba colour) {
  QColor c(colour.r, colour.g, colour.b, colour.a);
  if (page_) page_->setBackgroundColor(c);
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Window, c);
  widget_->setPalette(palette);
  widget_->setAutoFillBackground(true);
}

void QtWindow::executeScriptFor(const std::vector<std::string>& origins,
                                const std::string& script) {
  std::string guarded = originGuardedScript(origins, script);
  if (guarded.empty()) return;
  bool post = false;
  {
    std::lock_guard lock(scriptMu_);
    queuedScripts_.push_back(HeldScript{origins, qstr(guarded)});
    post = !std::exchange(flushPosted_, true);
  }
  if (post) shell_.ui->post([this] { flushScripts(); });
}

void QtWindow::flushScripts() {
  std::vector<HeldScript> batch;
  {
    std::lock_guard lock(scriptMu_);
    batch.swap(queuedScripts_);
    flushPosted_ = false;
  }
  if (!pageReady_) {
    for (auto& script : batch) heldScripts_.push_back(std::move(script));
    return;
  }
  // One call per script, in order: a script that does not even parse then
  // costs only itself, where a combined source would lose the whole batch.
  // Each keeps its own origin check (here and in the page).
  std::string url = page_->url().toString(QUrl::FullyEncoded).toStdString();
  for (const HeldScript& script : batch) {
    if (!originListed(url, script.origins)) continue;
    page_->runJavaScript(script.source);
  }
}

void QtWindow::runScriptFor(const std::vector<std::string>& origins, const QString& script) {
  // Until the first page has loaded there is no document to run in; keep the
  // scripts in order and decide once it is there.
  if (!pageReady_) {
    heldScripts_.push_back(HeldScript{origins, script});
    return;
  }
  // The page may have changed since the script was asked for: what counts is
  // the page loaded now.
  if (!originListed(page_->url().toString(QUrl::FullyEncoded).toStdString(), origins)) return;
  page_->runJavaScript(script);
}

void QtWindow::registerHook(shell::WindowEvent event, std::function<void(shell::HookEvent&)> hook) {
  std::lock_guard lock(mu_);
  hooks_[event].push_back(std::move(hook));
}

void QtWindow::onEvent(shell::WindowEvent event, std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_[event].push_back(std::move(listener));
}

void QtWindow::onShortcut(const std::string& keys, std::function<void()> handler) {
  shell_.ui->post([this, keys, handler = std::move(handler)] {
    // The window's own shortcut: the web view inside it does not take the
    // keys first, and other windows do not see it.
    auto* shortcut = new QShortcut(QKeySequence(qstr(keys)), widget_);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, widget_,
                     [this, handler] { shell_.runWorker(handler); });
  });
}

void QtWindow::fireListeners(shell::WindowEvent event) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    if (auto it = listeners_.find(event); it != listeners_.end()) listeners = it->second;
  }
  for (auto& listener : listeners) shell_.runWorker(std::move(listener));
}

void QtWindow::handleClose(QCloseEvent* event) {
  std::vector<std::function<void(shell::HookEvent&)>> hooks;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(shell::WindowEvent::Closing); it != hooks_.end()) hooks = it->second;
  }
  if (hooks.empty()) {
    event->accept();
    return;
  }
  // Hooks run on a worker like every other handler, so they may block and may
  // call window operations; the UI thread waits here, running exactly those
  // operations, until the hooks are through.
  struct Outcome {
    shell::HookEvent hookEvent;
    std::atomic<bool> done{false};
  };
  auto outcome = std::make_shared<Outcome>();
  UiDispatcher* ui = shell_.ui;
  shell_.runWorker([outcome, hooks = std::move(hooks), ui] {
    for (const auto& hook : hooks) {
      try {
        hook(outcome->hookEvent);
      } catch (const std::exception& e) {
        logLine(std::string("window close hook: ") + e.what());
      }
    }
    outcome->done = true;
    ui->wake();
  });
  bool finished = ui->serviceUntil([&] { return outcome->done.load(); },
                                   UiDispatcher::Clock::now() + kCloseHookWait);
  if (!finished) {
    logLine("window close hook: no answer in time; the window stays open");
    event->ignore();
    return;
  }
  if (outcome->hookEvent.cancelled())
    event->ignore();
  else
    event->accept();
}

void QtWindow::handleStateChange(Qt::WindowStates old) {
  if (!(old & Qt::WindowMinimized) && (widget_->windowState() & Qt::WindowMinimized))
    fireListeners(shell::WindowEvent::Minimised);
}

void QtWindow::handleActivationChange() {
  if (!widget_->isActiveWindow()) fireListeners(shell::WindowEvent::LostFocus);
}

void QtWindow::deliverEvent(const std::string& name, const std::string& dataJson) {
  // A page not created yet reads the state when it loads.
  if (!page_) return;
  // Events may carry the desktop's state; pages of other origins get none.
  if (!isOwnOriginUrl(page_->url().toString(QUrl::FullyEncoded).toStdString())) return;
  Q_EMIT bridge_->deliver(qstr(eventMessage(name, dataJson)));
}

void QtWindow::handlePageMessage(const QString& text) {
  // The interface thread only looks at the length and queues the message;
  // reading it is a worker's job. The page's address is taken now, as the
  // message arrives.
  bool own = ownOrigin_;
  std::size_t units = static_cast<std::size_t>(text.size());
  if (!admitMessageLength(units, own)) {
    logLine("page message from window " + name_ + ": too large, dropped");
    return;
  }
  bool queued = messages_.push(
      units, [this, text, pageUrl = pageUrl_, own] { processPageMessage(text, *pageUrl, own); });
  if (queued) {
    dropLogged_ = false;
  } else if (!std::exchange(dropLogged_, true)) {
    logLine("page message from window " + name_ +
            ": the page sends faster than it is served; "
            "messages dropped");
  }
}

void QtWindow::processPageMessage(const QString& text, const std::string& pageUrl, bool own) {
  std::string bytes = text.toStdString();
  if (bytes.size() > messageLimit(own)) {
    logLine("page message from window " + name_ + ": too large, dropped");
    return;
  }
  auto message = parsePageMessage(bytes);
  if (!message) {
    logError("page message from window " + name_, message.error());
    // A call whose id can be read is answered, or its promise would wait
    // for ever; only a page that may call at all learns why.
    if (auto call = unreadableCall(bytes)) {
      bool mayCall = decide(*call, pageUrl, options_.acceptSimpleEvents) == Verdict::Call;
      sendToPage(replyErrorMessage(
          call->id, mayCall ? "service operation call cannot be read: " + message.error().message()
                            : std::string("service operations are not available to this page")));
    }
    return;
  }
  switch (decide(*message, pageUrl, options_.acceptSimpleEvents)) {
    case Verdict::Call: {
      std::string operation = operationName(message->name);
      if (operation.empty() || !shell_.service) {
        sendToPage(replyErrorMessage(message->id, "unknown service operation: " + message->name));
        return;
      }
      // Operations may wait for minutes (a folder dialog): each gets a worker
      // of its own so that the messages behind it go on.
      shell_.runWorker([this, id = message->id, operation, args = message->argsJson] {
        shell::CallContext call{this, shell_.appContext.withCancel()};
        Result<std::string> result = shell_.service->callOperation(operation, args, call);
        call.ctx.cancel();
        sendToPage(result ? replyResultMessage(id, *result)
                          : replyErrorMessage(id, result.error().message()));
      });
      return;
    }
    case Verdict::RefuseCall:
      sendToPage(
          replyErrorMessage(message->id, "service operations are not available to this page"));
      return;
    case Verdict::Event:
      shell_.dispatchEvent(
          shell::CustomEvent{message->name, message->hasData ? message->dataJson : "null", name_});
      return;
    case Verdict::SimpleEvent:
      shell_.dispatchEvent(shell::CustomEvent{message->name, "null", name_});
      return;
    case Verdict::Drag:
      shell_.ui->post([this] { startDrag(); });
      return;
    case Verdict::Drop:
      return;
  }
}

void QtWindow::sendToPage(const std::string& message) {
  shell_.ui->post([this, text = qstr(message)] { Q_EMIT bridge_->deliver(text); });
}

void QtWindow::startDrag() {
  if (QWindow* handle = widget_->windowHandle(); handle && handle->startSystemMove()) return;
  // Without a window manager that moves windows for us, follow the pointer
  // while the primary button stays down.
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
  dragOffset_ = QCursor::pos() - widget_->frameGeometry().topLeft();
  if (!dragTimer_) {
    dragTimer_ = new QTimer(widget_);
    dragTimer_->setInterval(15);
    QObject::connect(dragTimer_, &QTimer::timeout, widget_, [this] {
      if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        dragTimer_->stop();
        return;
      }
      widget_->move(QCursor::pos() - dragOffset_);
    });
  }
  dragTimer_->start();
}

}  // namespace kestrune::shell_qt
