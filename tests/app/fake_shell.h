// A working in-memory desktop framework for App tests: windows remember
// their state, hooks and listeners can be fired, autostart can be told to
// refuse, and every executed script and emitted event is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "shell/shell.h"

namespace kestrune::test {

// Stands in for the desktop framework with windows, trays and an application that keep their state
// in memory. The App works through the shell interfaces and leaves flags, counters and recorded
// calls behind, which tests read as plain members. Tests push the other way with press(),
// userClose(), fire() and emitFromPage(), which run callbacks the App registered. A window copies
// its callbacks out under its lock and runs them after releasing it, so they may call the same
// window again.
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(shell::WindowOptions o) : options(std::move(o)) {
    // A window that starts visible still has shows at 0, because the counters record calls and not
    // changes of state. For the same reason show() on a visible window counts again.
    visible = !options.hidden;
    title = options.title;
    currentUrl = options.url;
  }

  std::string name() const override { return options.name; }
  void show() override { std::lock_guard l(mu); visible = true; ++shows; }
  void hide() override { std::lock_guard l(mu); visible = false; ++hides; }
  void focus() override { std::lock_guard l(mu); ++focuses; }
  void minimise() override { std::lock_guard l(mu); minimised = true; }
  void unMinimise() override { std::lock_guard l(mu); minimised = false; }
  void maximise() override { std::lock_guard l(mu); maximised = true; }
  void unMaximise() override { std::lock_guard l(mu); maximised = false; }
  void toggleMaximise() override { std::lock_guard l(mu); maximised = !maximised; }
  bool isVisible() override { std::lock_guard l(mu); return visible; }
  bool isMinimised() override { std::lock_guard l(mu); return minimised; }
  bool isMaximised() override { std::lock_guard l(mu); return maximised; }
  // The address is kept exactly as given, so a page of the desktop's own stays a path such as
  // "/login.html". originOf() turns it into an origin when one is needed.
  void navigate(const std::string& url) override { std::lock_guard l(mu); currentUrl = url; }
  std::string url() override { std::lock_guard l(mu); return currentUrl; }
  void setTitle(const std::string& t) override { std::lock_guard l(mu); title = t; }
  void setBackground(shell::Rgba c) override { std::lock_guard l(mu); background = c; }
  // Origin-bound scripts run only while the page's origin is one of them, as
  // the framework decides on its UI thread; here the page's origin is read
  // from currentUrl.
  void executeScriptFor(const std::vector<std::string>& origins, const std::string& s) override {
    std::lock_guard l(mu);
    std::string origin = originOf(currentUrl);
    for (const auto& o : origins)
      if (o == origin) {
        // Returning after the first match records the script once, even if its origin is listed
        // twice.
        scripts.push_back(s);
        // This runs with mu held. The mutex is not recursive, so a callback that calls a method of
        // this window which takes the lock would hang.
        if (onScript) onScript(s);
        return;
      }
    ++droppedScripts;
  }
  static std::string originOf(const std::string& url) {
    // A path belongs to the desktop's own pages, so this must stay the same text as
    // FakeApplication::pageOrigin().
    if (!url.empty() && url[0] == '/') return "kestrune://app";
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    auto end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
  }
  void registerHook(shell::WindowEvent e, std::function<void(shell::HookEvent&)> h) override {
    std::lock_guard l(mu);
    hooks[e].push_back(std::move(h));
  }
  void onEvent(shell::WindowEvent e, std::function<void()> fn) override {
    std::lock_guard l(mu);
    listeners[e].push_back(std::move(fn));
  }
  void onShortcut(const std::string& keys, std::function<void()> fn) override {
    std::lock_guard l(mu);
    shortcuts[keys].push_back(std::move(fn));
  }
  // Presses a key combination; false when the window has no such shortcut.
  bool press(const std::string& keys) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu);
      // find() rather than [], so that pressing an unknown combination adds no empty entry to the
      // map.
      if (auto it = shortcuts.find(keys); it != shortcuts.end()) fns = it->second;
    }
    for (auto& fn : fns) fn();
    return !fns.empty();
  }
  std::map<std::string, std::vector<std::function<void()>>> shortcuts;

  // Runs the hooks of an event; true when one of them cancelled it.
  bool fireHook(shell::WindowEvent e) {
    std::vector<std::function<void(shell::HookEvent&)>> hs;
    {
      std::lock_guard l(mu);
      hs = hooks[e];
    }
    shell::HookEvent ev;
    // The hooks share one event and run in the order they were registered. A cancel does not stop
    // the later ones, so each can still react.
    for (auto& h : hs) h(ev);
    return ev.cancelled();
  }
  // What the framework does for a close button: hooks, then the close.
  void userClose() {
    // A cancelled close changes nothing here: the window keeps whatever state the hooks gave it,
    // for instance hidden by hide(). A close that goes through leaves hides alone, so the counter
    // tells the two apart.
    if (!fireHook(shell::WindowEvent::Closing)) {
      std::lock_guard l(mu);
      visible = false;
      closed = true;
    }
  }
  void fire(shell::WindowEvent e) {
    std::vector<std::function<void()>> ls;
    {
      std::lock_guard l(mu);
      // Listeners are kept apart from hooks and cannot cancel. fire(Closing) therefore runs no
      // hook and closes nothing; userClose() is the one that does both.
      ls = listeners[e];
    }
    for (auto& f : ls) f();
  }

  std::mutex mu;
  shell::WindowOptions options;
  bool visible = false, minimised = false, maximised = false, closed = false;
  int shows = 0, hides = 0, focuses = 0;
  std::string title, currentUrl;
  std::optional<shell::Rgba> background;
  std::vector<std::string> scripts;
  // Sees every origin-bound script that ran, as it runs (benchmarks time them).
  std::function<void(const std::string&)> onScript;
  int droppedScripts = 0;
  std::map<shell::WindowEvent, std::vector<std::function<void(shell::HookEvent&)>>> hooks;
  std::map<shell::WindowEvent, std::vector<std::function<void()>>> listeners;
};

class FakeTray : public shell::Tray {
 public:
  // The view may point to memory that is gone after the call, so the bytes are copied.
  void setIcon(std::string_view png) override { icon = std::string(png); }
  void setTooltip(const std::string& t) override {
    std::lock_guard l(mu);
    tooltip = t;
    tooltips.push_back(t);
  }
  void setBadge(shell::TrayBadge b) override {
    std::lock_guard l(mu);
    badge = b;
    // Each call is kept, also one that repeats the current badge, so a test can check the sequence
    // and not just the last value.
    badges.push_back(b);
  }
  std::string currentTooltip() {
    std::lock_guard l(mu);
    return tooltip;
  }
  shell::TrayBadge currentBadge() {
    std::lock_guard l(mu);
    return badge;
  }
  std::vector<shell::TrayBadge> badgeHistory() {
    // Returns a copy made under the lock, so the caller can walk it while the App goes on setting
    // badges.
    std::lock_guard l(mu);
    return badges;
  }
  void attachWindow(shell::Window* w, int o) override { attached = w; offset = o; }
  void showAttachedWindow() override {
    // Without an attached window this does nothing.
    if (attached) {
      attached->show();
      attached->focus();
    }
  }
  void onLeftClick(std::function<void()> h) override { left = std::move(h); }
  void onRightClick(std::function<void()> h) override { right = std::move(h); }

  std::mutex mu;  // tooltip, tooltips, badge, badges: set from the App's threads
  std::string icon, tooltip;
  std::vector<std::string> tooltips;
  shell::TrayBadge badge = shell::TrayBadge::None;
  std::vector<shell::TrayBadge> badges;
  shell::Window* attached = nullptr;
  int offset = 0;
  std::function<void()> left, right;
};

class FakeApplication : public shell::Application {
 public:
  explicit FakeApplication(shell::ApplicationOptions o) : options(std::move(o)) {}

  shell::Window* newWindow(const shell::WindowOptions& o) override {
    windows.push_back(std::make_unique<FakeWindow>(o));
    // The vector holds pointers to the windows, so the address handed out stays valid when later
    // windows make the vector grow.
    return windows.back().get();
  }
  shell::Tray* newTray() override {
    trays.push_back(std::make_unique<FakeTray>());
    return trays.back().get();
  }
  Result<void> run() override {
    std::unique_lock l(mu);
    running = true;
    cv.notify_all();
    // The flag stays set, so a quit() that came before run() makes this return at once instead of
    // being lost.
    cv.wait(l, [&] { return quitRequested; });
    // Released before the shutdown because the service may call back into emitEvent() or quit(),
    // which take the same lock and would hang.
    l.unlock();
    if (options.service) (void)options.service->serviceShutdown();
    return {};
  }
  void quit() override {
    std::lock_guard l(mu);
    quitRequested = true;
    cv.notify_all();
  }
  void emitEvent(const std::string& name, const std::string& data) override {
    std::lock_guard l(mu);
    emitted.emplace_back(name, data);
  }
  void onCustomEvent(const std::string& name,
                     std::function<void(const shell::CustomEvent&)> h) override {
    handlers[name].push_back(std::move(h));
  }
  void addEventListener(std::function<void(const shell::CustomEvent&)> l) override {
    listeners.push_back(std::move(l));
  }
  // The handlers are only stored, and run() does not call them. Whoever drives the fake runs them
  // when the application should count as started.
  void onStarted(std::function<void()> h) override { started.push_back(std::move(h)); }
  // There is room for one handler, so a second registration replaces the first, unlike the lists
  // above.
  void onDockReopen(std::function<void(shell::HookEvent&)> h) override { dock = std::move(h); }
  void setIcon(std::string_view png) override { icon = std::string(png); }
  bool darkTheme() override { return dark; }
  Result<void> openExternal(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  Result<void> enableAutostart() override {
    ++autostartCalls;
    // A refused request still counts as a call but leaves the state as it was.
    if (autostartError) return fail(*autostartError);
    // With autostartIgnoresRequests the request reports success and changes nothing, so only
    // autostartEnabled() shows what really holds.
    if (!autostartIgnoresRequests) autostart = true;
    return {};
  }
  Result<void> disableAutostart() override {
    ++autostartCalls;
    if (autostartError) return fail(*autostartError);
    if (!autostartIgnoresRequests) autostart = false;
    return {};
  }
  Result<bool> autostartEnabled() override {
    if (statusError) return fail(*statusError);
    return autostart.load();
  }
  Result<std::string> chooseFolder(const std::string& title, shell::Window* parent) override {
    std::function<Result<std::string>(const std::string&, shell::Window*)> hook;
    {
      std::lock_guard l(mu);
      ++folderDialogs;
      folderTitle = title;
      folderParent = parent;
      // The hook is copied so that it can run after the lock is released. It may then block, or
      // call back into the App and this application, without holding up other threads.
      hook = folderHook;
    }
    if (hook) return hook(title, parent);
    return folder;
  }
  std::string pageOrigin() const override { return "kestrune://app"; }
  void setNavigationPolicy(shell::NavigationPolicy p) override { policy = std::move(p); }

  // Delivers a custom event from a page in the named window.
  void emitFromPage(const std::string& name, const std::string& sender) {
    shell::CustomEvent e{name, "null", sender};
    // General listeners see every event and run before the handlers, which are looked up by the
    // exact name. An event with its payload in the name, such as "desktop:locale:en", reaches a
    // handler only if that whole text was registered.
    for (auto& l : listeners) l(e);
    if (auto it = handlers.find(name); it != handlers.end())
      for (auto& h : it->second) h(e);
  }
  // Windows are numbered in the order they were created, and at() throws for an index that does
  // not exist.
  FakeWindow* window(size_t i) { return windows.at(i).get(); }

  shell::ApplicationOptions options;
  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::vector<std::unique_ptr<FakeTray>> trays;
  std::map<std::string, std::vector<std::function<void(const shell::CustomEvent&)>>> handlers;
  std::vector<std::function<void(const shell::CustomEvent&)>> listeners;
  std::vector<std::function<void()>> started;
  std::function<void(shell::HookEvent&)> dock;
  std::mutex mu;
  std::condition_variable cv;
  bool quitRequested = false;
  bool running = false;  // the event loop has started (under mu)
  std::vector<std::pair<std::string, std::string>> emitted;
  std::string icon;
  bool dark = false;
  std::vector<std::string> opened;
  std::atomic<bool> autostart{false};  // set from the App's tasks, read by the tests
  bool autostartIgnoresRequests = false;
  int autostartCalls = 0;
  // Two separate switches: autostartError makes changing the setting fail, statusError makes
  // reading it fail, so a test can have one without the other.
  std::optional<std::string> autostartError, statusError;
  std::string folder;
  // Replaces the folder answer (a test can block in it or change state meanwhile).
  std::function<Result<std::string>(const std::string&, shell::Window*)> folderHook;
  int folderDialogs = 0;
  std::string folderTitle;
  shell::Window* folderParent = nullptr;
  shell::NavigationPolicy policy;
};

}  // namespace kestrune::test
