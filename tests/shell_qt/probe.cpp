// A small desktop on the Qt framework whose service lets the end-to-end test
// look at what the framework did: recorded custom events, window states,
// hook calls, navigation decisions and the addresses handed to the system's
// opener. Its pages are held in a table of its own.
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMetaObject>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "shell/shell.h"
#include "shell_qt/qt_application.h"
#include "shell_qt/web_origin.h"

namespace {

using namespace kestrune;

constexpr std::string_view kProbePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body style="--kestrune-draggable: drag"><h1 id="h">探针 probe</h1></body></html>)";
constexpr std::string_view kIndexPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>index</title></head><body>index</body></html>)";
// A 1x1 PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The views point at constants that live as long as the program, so the caller may keep them.
// Names are matched without a leading slash, although the windows ask for "/probe.html".
std::optional<std::string_view> probeAssets(std::string_view path) {
  if (path == "probe.html") return kProbePage;
  if (path == "index.html") return kIndexPage;
  // The length is passed explicitly because the image contains zero bytes, where a C string would
  // stop.
  if (path == "dot.png") return std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng);
  return std::nullopt;
}

// Stands in for the system's default handler: Qt hands it what
// QDesktopServices::openUrl is asked to open, and it only records it.
class Opener : public QObject {
  Q_OBJECT
 public:
  // Returns a copy made under the lock, so the caller can walk through it while further addresses
  // arrive.
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 public Q_SLOTS:
  // Found by its name as text when main registers the handler, so renaming this slot breaks the
  // link without a compile error. The fully encoded form keeps spaces and non-ASCII letters as
  // percent codes.
  void open(const QUrl& url) {
    std::lock_guard lock(mu_);
    opened_.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// The first line of `env` run as a child, or the whole output.
std::string childEnvironment() {
  // The loop gathers everything the child prints, in blocks of up to 4096 bytes. If the child
  // cannot be started the result stays empty.
  std::string out;
  if (FILE* child = ::popen("/usr/bin/env", "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) out.append(buffer, n);
    ::pclose(child);
  }
  return out;
}

// Widgets may be touched only on the interface thread, so this must be called there. Hidden
// dialogs are passed over, and null means that none is open.
QFileDialog* openFolderDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

// Answers the test's calls and collects what the framework reports. Calls arrive on a thread other
// than the interface's, while events, hooks and navigation decisions come in from the framework,
// so the shared records are kept behind mu_.
class ProbeService : public shell::Service {
 public:
  // Set by main before the application runs. The service does not own the application, the opener
  // or the windows in the map.
  shell::Application* app = nullptr;
  Opener* opener = nullptr;
  std::map<std::string, shell::Window*> windows;

  // Like the desktop's own policy: listed origins open in the window,
  // other web addresses open outside, the rest is refused.
  shell::Navigation decide(const std::string& window, const std::string& url, bool newWindow) {
    std::lock_guard lock(mu_);
    shell::Navigation decision = shell::Navigation::Refuse;
    // Reduced to its origin by the same function that Allow uses, so paths and queries play no
    // part in the lookup.
    std::string origin = shell_qt::webOrigin(url);
    if (!newWindow && allowed_.count(origin))
      decision = shell::Navigation::Allow;
    else if (url.starts_with("http:") || url.starts_with("https:"))
      decision = shell::Navigation::OpenExternally;
    json::object o;
    o["window"] = window;
    o["url"] = url;
    o["newWindow"] = newWindow;
    o["decision"] = decision == shell::Navigation::Allow            ? "allow"
                    : decision == shell::Navigation::OpenExternally ? "external"
                                                                    : "refuse";
    decisions_.push_back(std::move(o));
    return decision;
  }

  std::string serviceName() const override { return "probe"; }
  Result<void> serviceStartup() override {
    logLine("probe service started");
    return {};
  }
  Result<void> serviceShutdown() override {
    // Window operations still work while the application ends.
    bool visible = windows["main"]->isVisible();
    logLine(std::string("probe service shut down; main visible: ") + (visible ? "yes" : "no"));
    return {};
  }

  // Picks the action by name. The arguments are a JSON array and the answer is JSON text, so
  // actions with nothing to report return the word null. Some actions wait for the interface
  // thread, which is why this must not run on it.
  Result<std::string> callOperation(const std::string& operation, const std::string& argsJson,
                                    const shell::CallContext& call) override {
    // This comes before the dispatch, so even Echo and Fail need a well-formed array.
    auto parsed = parseJson(argsJson);
    if (!parsed || !parsed->is_array()) return fail("bad arguments");
    const json::array& args = parsed->as_array();
    // A missing argument or one of another type reads as empty text, so the actions need no checks
    // of their own for short argument lists.
    auto text = [&](std::size_t i) -> std::string {
      return i < args.size() && args[i].is_string() ? std::string(args[i].as_string()) : "";
    };
    // Holds the lock just for the lookup and gives it up before the window is used. It must not be
    // called with mu_ already held, because a std::mutex cannot be locked twice by one thread.
    auto window = [&](std::size_t i) -> shell::Window* {
      std::lock_guard lock(mu_);
      auto it = windows.find(text(i));
      return it == windows.end() ? nullptr : it->second;
    };
    if (operation == "Echo") return argsJson;
    if (operation == "Fail") return fail("probe failure: 失败");
    if (operation == "Caller") return jsonQuote(call.window ? call.window->name() : "");
    if (operation == "Events") {
      std::lock_guard lock(mu_);
      return toJson(events_);
    }
    if (operation == "Counters") {
      std::lock_guard lock(mu_);
      json::object out;
      for (const auto& [key, value] : counters_) out[key] = value;
      return toJson(out);
    }
    // Takes a window name, a list of origins and a script. Origins that are not text are dropped,
    // and an unknown window is passed over with the usual null.
    if (operation == "ScriptFor") {
      std::vector<std::string> origins;
      if (args.size() > 1 && args[1].is_array())
        for (const auto& o : args[1].as_array())
          if (o.is_string()) origins.emplace_back(o.as_string());
      if (auto* w = window(0)) w->executeScriptFor(origins, text(2));
      return "null";
    }
    if (operation == "ScriptBatch") {
      // Several scripts asked for at once: the window runs them as one batch.
      std::vector<std::string> origins;
      if (args.size() > 1 && args[1].is_array())
        for (const auto& o : args[1].as_array())
          if (o.is_string()) origins.emplace_back(o.as_string());
      // The calls follow each other without waiting for a result, which is what lets several
      // scripts pile up.
      if (auto* w = window(0); w && args.size() > 2 && args[2].is_array())
        for (const auto& script : args[2].as_array())
          if (script.is_string()) w->executeScriptFor(origins, std::string(script.as_string()));
      return "null";
    }
    if (operation == "InstallPolicy") {
      // Until a test asks for this, no policy of the probe's is set and the list of decisions
      // stays empty, so the framework's own behaviour can be observed first.
      app->setNavigationPolicy([this](const std::string& window, const std::string& url,
                                      bool newWindow) { return decide(window, url, newWindow); });
      return "null";
    }
    if (operation == "Allow" || operation == "Disallow") {
      // Both actions store or remove the origin, so a test may name any page of a site.
      // Disallowing an origin that is not listed changes nothing.
      std::lock_guard lock(mu_);
      if (operation == "Allow")
        allowed_.insert(shell_qt::webOrigin(text(0)));
      else
        allowed_.erase(shell_qt::webOrigin(text(0)));
      return "null";
    }
    if (operation == "Decisions") {
      std::lock_guard lock(mu_);
      return toJson(decisions_);
    }
    // The opener guards its list with a mutex of its own, so mu_ is not needed here.
    if (operation == "Opened") {
      json::array out;
      for (const auto& url : opener->opened()) out.emplace_back(url);
      return toJson(out);
    }
    if (operation == "OpenWindow") {
      // A new window, and at once a script bound to each origin given: they
      // are asked for before the window's first page can have loaded.
      shell::WindowOptions options;
      options.name = text(0);
      options.title = "probe " + text(0);
      options.url = text(1);
      options.width = 300;
      options.height = 200;
      shell::Window* w = app->newWindow(options);
      // The third argument maps an origin to a script, and each pair becomes a separate request
      // bound to that one origin.
      if (args.size() > 2 && args[2].is_object())
        for (const auto& [origin, script] : args[2].as_object())
          if (script.is_string())
            w->executeScriptFor({std::string(origin)}, std::string(script.as_string()));
      // Locked only after the window has been made. Callbacks such as decide and count need this
      // mutex too, and holding it during newWindow could leave both threads waiting for each
      // other.
      std::lock_guard lock(mu_);
      // Filed under the name the window reports, which still works when the options gave no name.
      windows[w->name()] = w;
      return "null";
    }
    if (operation == "ChildEnvironment") return jsonQuote(childEnvironment());
    if (operation == "ChooseFolder") {
      // The answer is the chosen path, so this call stays open until the dialog is finished. The
      // test ends the dialog through a separate FolderDialog call.
      auto chosen = app->chooseFolder(text(1), window(0));
      if (!chosen) return fail(chosen.error());
      return jsonQuote(*chosen);
    }
    if (operation == "FolderDialog") {
      // What the open folder dialog is, or null; with a path, choose it.
      std::string path = text(0);
      std::string answer = "null";
      // Runs the lambda on the interface thread and waits for it, so capturing path and answer by
      // reference is sound. Called from the interface thread itself, it would wait for itself
      // forever.
      QMetaObject::invokeMethod(
          qApp,
          [&] {
            QFileDialog* dialog = openFolderDialog();
            // Leaves the answer at null, which lets a test ask repeatedly until the dialog has
            // appeared.
            if (!dialog) return;
            json::object o;
            o["title"] = dialog->windowTitle().toStdString();
            o["parent"] = dialog->parentWidget()
                              ? dialog->parentWidget()->windowTitle().toStdString()
                              : std::string();
            o["windowModal"] = dialog->windowModality() == Qt::WindowModal;
            o["directories"] = dialog->fileMode() == QFileDialog::Directory;
            o["dirsOnly"] = dialog->testOption(QFileDialog::ShowDirsOnly);
            o["readOnly"] = dialog->testOption(QFileDialog::ReadOnly);
            o["resolvesLinks"] = !dialog->testOption(QFileDialog::DontResolveSymlinks);
            // Written down before the dialog is accepted or rejected, so the answer describes it
            // while it was still open.
            answer = toJson(o);
            // A lone dash cancels the dialog, empty text only reads its state, and other text is
            // taken as the folder to choose.
            if (path == "-") {
              dialog->reject();
            } else if (!path.empty()) {
              dialog->setDirectory(QString::fromStdString(path));
              // QFileDialog keeps accept protected, so it is reached by name through the
              // meta-object system instead of by a direct call.
              QMetaObject::invokeMethod(dialog, "accept");
            }
          },
          Qt::BlockingQueuedConnection);
      return answer;
    }
    if (operation == "Emit") {
      // The second argument may be any JSON value and is turned back into text; without it the
      // event carries null.
      app->emitEvent(text(0), args.size() > 1 ? toJson(args[1]) : "null");
      return "null";
    }
    if (operation == "Navigate") {
      if (auto* w = window(0)) w->navigate(text(1));
      return "null";
    }
    if (operation == "State") {
      shell::Window* w = window(0);
      // An unknown window is an error here because there is no state to report, whereas the window
      // actions below simply do nothing.
      if (!w) return fail("no such window");
      json::object out;
      out["visible"] = w->isVisible();
      out["minimised"] = w->isMinimised();
      out["url"] = w->url();
      return toJson(out);
    }
    if (operation == "Minimise") {
      if (auto* w = window(0)) w->minimise();
      return "null";
    }
    if (operation == "Focus") {
      if (auto* w = window(0)) w->focus();
      return "null";
    }
    if (operation == "Show") {
      if (auto* w = window(0)) w->show();
      return "null";
    }
    if (operation == "Hide") {
      if (auto* w = window(0)) w->hide();
      return "null";
    }
    if (operation == "CancelClose") {
      // Anything other than a literal true, including a missing argument, lets closing go ahead.
      cancelClose_ = args.size() > 0 && args[0].is_bool() && args[0].as_bool();
      return "null";
    }
    if (operation == "CloseByUser") {
      // What the title bar's close button does: a close request to the window.
      QString title = QString::fromStdString(text(0));
      // Queued, so this call returns before the close request is handled. The title is therefore
      // captured by value, as the local variable is gone when the lambda runs. Windows are found
      // by title, such as "probe second", not by name.
      QMetaObject::invokeMethod(
          qApp,
          [title] {
            for (QWidget* w : QApplication::topLevelWidgets())
              if (w->windowTitle() == title) w->close();
          },
          Qt::QueuedConnection);
      return "null";
    }
    if (operation == "OpenExternal") {
      auto r = app->openExternal(text(0));
      if (!r) return fail(r.error());
      return "null";
    }
    if (operation == "Quit") {
      app->quit();
      return "null";
    }
    return fail("unknown operation " + operation);
  }

  // A name of 100 bytes is kept as its first 64 with nameSize 100, while one of exactly 64 is kept
  // whole and gets no size. A test can thus check that a huge event arrived in full without
  // reading it all back.
  void record(const shell::CustomEvent& e) {
    std::lock_guard lock(mu_);
    json::object o;
    // Long names and data are kept by their start and size only.
    o["name"] = e.name.size() > 64 ? e.name.substr(0, 64) : e.name;
    o["data"] = e.dataJson.size() > 64 ? e.dataJson.substr(0, 64) : e.dataJson;
    o["sender"] = e.sender;
    if (e.name.size() > 64) o["nameSize"] = e.name.size();
    if (e.dataJson.size() > 64) o["dataSize"] = e.dataJson.size();
    events_.push_back(std::move(o));
  }
  void count(const std::string& key) {
    std::lock_guard lock(mu_);
    // A key appears with its first count, so a missing key in the Counters answer means that it
    // never happened.
    ++counters_[key];
  }
  // Read without the mutex, because the flag is atomic: the closing hook reads it while a service
  // call may be setting it.
  bool cancelClose() const { return cancelClose_; }

 private:
  std::mutex mu_;
  json::array events_;
  json::array decisions_;
  // Starts with the origin of the built-in pages, so installing the policy does not shut the probe
  // out of its own windows.
  std::set<std::string> allowed_{"kestrune://app"};
  std::map<std::string, std::int64_t> counters_;
  // Starts as true, so the second window refuses to close until a test sends CancelClose with
  // false.
  std::atomic<bool> cancelClose_{true};
};

}  // namespace

int main(int argc, char** argv) {
  // Declared before the application, so it is destroyed after it and stays valid while the
  // application shuts down.
  ProbeService service;
  shell::ApplicationOptions options;
  options.name = "kestrune-probe";
  options.service = &service;
  options.assets = probeAssets;
  // The closing script tag inside the text would end a script element early if the flags were put
  // into a page without escaping.
  options.flagsJson = R"({"probeFlag":true,"text":"</script>"})";
  auto app = kestrune::createQtApplication(options, argc, argv);
  if (!app) return 2;
  // The pointers to the application and the opener must be in place before run, since the service
  // actions use them without a check.
  service.app = app.get();
  Opener opener;
  service.opener = &opener;
  // From here on QDesktopServices passes addresses of these three schemes to the opener's slot, so
  // no browser or mail program starts during a test.
  for (const char* scheme : {"http", "https", "mailto"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opener, "open");

  app->addEventListener([&](const shell::CustomEvent& e) { service.record(e); });
  // Bound to a single event name, so its counter shows that listening by name works apart from the
  // general listener above.
  app->onCustomEvent("probe:named", [&](const shell::CustomEvent&) { service.count("named"); });
  app->onStarted([&] { service.count("started"); });

  shell::WindowOptions main;
  main.name = "main";
  main.title = "probe main";
  main.url = "/probe.html";
  main.acceptSimpleEvents = true;
  shell::Window* mainWindow = app->newWindow(main);
  service.windows["main"] = mainWindow;
  // Without the DevTools port this line tells a test that the engine is up.
  std::atomic<bool> loaded{false};
  // Navigation completes again for each later page, but exchange returns the previous value, so
  // the line is logged just once.
  mainWindow->onEvent(shell::WindowEvent::NavigationCompleted, [&] {
    if (!loaded.exchange(true)) logLine("probe: main window loaded");
  });

  // Sets many window options away from the first window's, so that their effect can be inspected
  // on one window.
  shell::WindowOptions second;
  second.name = "second";
  second.title = "probe second";
  second.url = "/probe.html?w=2";
  second.width = 400;
  second.height = 300;
  second.frameless = true;
  second.alwaysOnTop = true;
  second.resizable = false;
  second.skipTaskbar = true;
  second.background = shell::Rgba{255, 255, 255, 255};
  shell::Window* secondWindow = app->newWindow(second);
  service.windows["second"] = secondWindow;
  // With cancelClose still true, a close request is counted and then cancelled, and the window
  // stays. The count is taken before the decision, so refused and accepted closes both show up.
  secondWindow->registerHook(shell::WindowEvent::Closing, [&, secondWindow](shell::HookEvent& e) {
    // A blocking query from inside the hook, while the interface waits for it.
    service.count(secondWindow->isVisible() ? "close-hook-visible" : "close-hook-hidden");
    if (service.cancelClose()) e.cancel();
  });
  secondWindow->onEvent(shell::WindowEvent::NavigationCompleted,
                        [&] { service.count("second-navigated"); });

  shell::WindowOptions unnamed;
  unnamed.url = "/probe.html?w=3";
  unnamed.hidden = true;
  shell::Window* third = app->newWindow(unnamed);
  // The framework picks the name for a window made without one. Filing it under that name and
  // again as "third" lets a test reach it without knowing what was picked.
  service.windows[third->name()] = third;
  third->onEvent(shell::WindowEvent::Minimised, [&] { service.count("third-minimised"); });
  third->onEvent(shell::WindowEvent::LostFocus, [&] { service.count("third-lost-focus"); });
  service.windows["third"] = third;

  // A window that gets its page when first shown.
  shell::WindowOptions lazy;
  lazy.name = "lazy";
  lazy.url = "/probe.html?w=4";
  lazy.hidden = true;
  lazy.loadWhenShown = true;
  lazy.background = shell::Rgba{10, 20, 30, 255};
  shell::Window* lazyWindow = app->newWindow(lazy);
  service.windows["lazy"] = lazyWindow;
  // The counter lets a test see that nothing loads while the window is hidden, and that the page
  // comes once it is shown.
  lazyWindow->onEvent(shell::WindowEvent::NavigationCompleted,
                      [&] { service.count("lazy-navigated"); });
  // Asked for before the page exists: runs once it has loaded.
  lazyWindow->executeScriptFor({"kestrune://app"}, "window.__early = 1");

  shell::Tray* tray = app->newTray();
  // The name is in the table above, so the optional is never empty here.
  tray->setIcon(*probeAssets("dot.png"));
  tray->setTooltip("probe");
  tray->attachWindow(secondWindow, 6);

  // Blocks until the application ends, so the listeners may refer to main's local variables. Exit
  // code 1 means that running failed, and 2, further up, that the application could not be
  // created.
  auto result = app->run();
  if (!result) {
    std::fprintf(stderr, "run: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

#include "probe.moc"
