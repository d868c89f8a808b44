// A small desktop on the Qt framework whose service lets the end-to-end test
// look at what the framework did: recorded custom events, window states,
// hook calls. Its pages are held in a table of its own.
#include <QApplication>
#include <QMetaObject>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "shell/shell.h"
#include "shell_qt/qt_application.h"

namespace {

using namespace kestrune;

constexpr std::string_view kProbePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body style="--kestrune-draggable: drag"><h1 id="h">探针 probe</h1></body></html>)";
constexpr std::string_view kIndexPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>index</title></head><body>index</body></html>)";
// A 1x1 PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
    0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::optional<std::string_view> probeAssets(std::string_view path) {
  if (path == "probe.html") return kProbePage;
  if (path == "index.html") return kIndexPage;
  if (path == "dot.png") return std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng);
  return std::nullopt;
}

class ProbeService : public shell::Service {
 public:
  shell::Application* app = nullptr;
  std::map<std::string, shell::Window*> windows;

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

  Result<std::string> callOperation(const std::string& operation, const std::string& argsJson,
                                    const shell::CallContext& call) override {
    auto parsed = parseJson(argsJson);
    if (!parsed || !parsed->is_array()) return fail("bad arguments");
    const json::array& args = parsed->as_array();
    auto text = [&](std::size_t i) -> std::string {
      return i < args.size() && args[i].is_string() ? std::string(args[i].as_string()) : "";
    };
    auto window = [&](std::size_t i) -> shell::Window* {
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
    if (operation == "ExecuteScript") {
      call.window->executeScript(text(0));
      return "null";
    }
    if (operation == "Emit") {
      app->emitEvent(text(0), args.size() > 1 ? toJson(args[1]) : "null");
      return "null";
    }
    if (operation == "Navigate") {
      if (auto* w = window(0)) w->navigate(text(1));
      return "null";
    }
    if (operation == "State") {
      shell::Window* w = window(0);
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
      cancelClose_ = args.size() > 0 && args[0].is_bool() && args[0].as_bool();
      return "null";
    }
    if (operation == "CloseByUser") {
      // What the title bar's close button does: a close request to the window.
      QString title = QString::fromStdString(text(0));
      QMetaObject::invokeMethod(qApp, [title] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->windowTitle() == title) w->close();
      }, Qt::QueuedConnection);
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

  void record(const shell::CustomEvent& e) {
    std::lock_guard lock(mu_);
    json::object o;
    o["name"] = e.name;
    o["data"] = e.dataJson;
    o["sender"] = e.sender;
    events_.push_back(std::move(o));
  }
  void count(const std::string& key) {
    std::lock_guard lock(mu_);
    ++counters_[key];
  }
  bool cancelClose() const { return cancelClose_; }

 private:
  std::mutex mu_;
  json::array events_;
  std::map<std::string, std::int64_t> counters_;
  std::atomic<bool> cancelClose_{true};
};

}  // namespace

int main(int argc, char** argv) {
  ProbeService service;
  shell::ApplicationOptions options;
  options.name = "kestrune-probe";
  options.service = &service;
  options.assets = probeAssets;
  options.flagsJson = R"({"probeFlag":true,"text":"</script>"})";
  auto app = kestrune::createQtApplication(options, argc, argv);
  if (!app) return 2;
  service.app = app.get();

  app->addEventListener([&](const shell::CustomEvent& e) { service.record(e); });
  app->onCustomEvent("probe:named", [&](const shell::CustomEvent&) { service.count("named"); });
  app->onStarted([&] { service.count("started"); });

  shell::WindowOptions main;
  main.name = "main";
  main.title = "probe main";
  main.url = "/probe.html";
  main.acceptSimpleEvents = true;
  service.windows["main"] = app->newWindow(main);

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
  service.windows[third->name()] = third;
  third->onEvent(shell::WindowEvent::Minimised, [&] { service.count("third-minimised"); });
  third->onEvent(shell::WindowEvent::LostFocus, [&] { service.count("third-lost-focus"); });
  service.windows["third"] = third;

  shell::Tray* tray = app->newTray();
  tray->setIcon(*probeAssets("dot.png"));
  tray->setTooltip("probe");
  tray->attachWindow(secondWindow, 6);

  auto result = app->run();
  if (!result) {
    std::fprintf(stderr, "run: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
