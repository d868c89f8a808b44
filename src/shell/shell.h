// The desktop framework as the application sees it: windows hosting pages,
// custom events in both directions, service operations that pages call by
// name, a tray icon and a few system services. src/app is written against
// these interfaces only; src/shell_qt implements them on Qt WebEngine and the
// tests implement them with fakes.
//
// Threading: every operation may be called from any thread; window
// operations are carried out on the framework's UI thread. Handlers that the
// framework calls (events, hooks, service operations) run on worker threads,
// concurrently, never on the UI thread, so they may block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowOptions {
  std::string name;   // empty: the framework's default name
  std::string title;
  std::string url;    // "/page.html?x" is a page of the desktop's own origin; absolute URLs as given
  int width = 800;
  int height = 600;
  bool frameless = false;
  bool hidden = false;
  bool alwaysOnTop = false;
  bool resizable = true;
  bool skipTaskbar = false;
  std::optional<Rgba> background;
  // The page may send simple event messages (an event name and nothing
  // else) whatever its origin; each becomes a custom event from this window.
  bool acceptSimpleEvents = false;
  // With hidden: the page is created and loaded the first time the window is
  // shown, and the window appears once it has loaded (or after a short wait).
  // Until then the window has no page: events to pages pass it by and scripts
  // wait for the page. A window that may never be opened then costs no page
  // and no renderer process at start.
  bool loadWhenShown = false;
};

enum class WindowEvent {
  Closing,              // hook: may be cancelled
  Minimised,            // listener
  LostFocus,            // listener
  NavigationCompleted,  // listener: a page finished loading in the window
};

// Given to hooks, which run before the framework carries out the action.
class HookEvent {
 public:
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string name() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimise() = 0;
  virtual void unMinimise() = 0;
  virtual void maximise() = 0;
  virtual void unMaximise() = 0;
  virtual void toggleMaximise() = 0;
  virtual bool isVisible() = 0;
  virtual bool isMinimised() = 0;
  virtual bool isMaximised() = 0;

  virtual void navigate(const std::string& url) = 0;
  virtual std::string url() = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setBackground(Rgba colour) = 0;
  // Runs a script in the page, asynchronously and fire-and-forget (no
  // result, errors stay in the page), bound to origins ("scheme://host[:port]"):
  // the framework checks the origin of the page loaded at that moment, on its
  // UI thread immediately before running the script, and drops the script
  // unless it is one of them. Scripts asked for before the first page has
  // loaded wait for it and are checked then.
  virtual void executeScriptFor(const std::vector<std::string>& origins,
                                const std::string& script) = 0;

  // Hooks run before the event takes effect and may cancel it; listeners run
  // after it. Both may be called on any worker thread.
  virtual void registerHook(WindowEvent event, std::function<void(HookEvent&)> hook) = 0;
  virtual void onEvent(WindowEvent event, std::function<void()> listener) = 0;
  // A key combination in the portable text form ("Ctrl+Q", "Esc", "Ctrl+,")
  // pressed while the window is active runs handler on a worker thread.
  // Frameworks without keyboard shortcuts ignore it.
  virtual void onShortcut(const std::string& keys, std::function<void()> handler) {
    (void)keys;
    (void)handler;
  }
};

// A mark drawn over the tray icon, so that the state shows at a glance.
enum class TrayBadge {
  None,       // the plain icon
  Activity,   // something is happening on the person's behalf right now
  Attention,  // something is wrong or waiting (disconnected, reconnecting)
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setIcon(std::string_view png) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Draws the badge over the icon set with setIcon (None removes it).
  virtual void setBadge(TrayBadge badge) = 0;
  // The attached window is placed next to the tray icon, offset pixels away.
  virtual void attachWindow(Window* window, int offset) = 0;
  // Places the attached window next to the tray icon, then shows and focuses it.
  virtual void showAttachedWindow() = 0;
  virtual void onLeftClick(std::function<void()> handler) = 0;
  virtual void onRightClick(std::function<void()> handler) = 0;
};

// A custom event as handlers see it.
struct CustomEvent {
  std::string name;
  std::string dataJson = "null";  // JSON text of the event's data
  std::string sender;             // name of the window whose page emitted it; empty from the process
};

// The context in which a page called a service operation.
struct CallContext {
  Window* window = nullptr;  // the calling window
  Context ctx = Context::background();
};

// The desktop service whose operations pages call by "main.App." + name.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string serviceName() const = 0;
  virtual Result<void> serviceStartup() = 0;
  // Called by the framework while the application ends, after the event loop stopped.
  virtual Result<void> serviceShutdown() = 0;
  // Runs an operation with its arguments (a JSON array text) and returns the
  // result as JSON text ("null" for none). Unknown names are errors.
  virtual Result<std::string> callOperation(const std::string& operation,
                                            const std::string& argsJson,
                                            const CallContext& call) = 0;
};

// Bytes of a page asset of the desktop's own origin, by its path without the
// leading "/" ("index.html"); nullopt when there is none.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// What a window does with a main-frame navigation or a request for a new
// window (window.open, a link with a target that opened no tab).
enum class Navigation {
  Allow,           // the window goes there (never for new windows)
  OpenExternally,  // the system's default handler opens it; the window stays
  Refuse,          // nothing happens
};

// Decides navigations of every window: the window's name, the address, and
// whether a new window was asked for. Called on the UI thread: it must answer
// at once without waiting for locks that are held across slow work.
using NavigationPolicy =
    std::function<Navigation(const std::string& window, const std::string& url, bool newWindow)>;

struct ApplicationOptions {
  std::string name;         // "kestrune"
  std::string description;  // "kestrune desktop"
  Service* service = nullptr;
  bool quitOnLastWindowClosed = false;
  AssetLookup assets;
  std::string flagsJson = "{}";  // the object offered to every page as window.kestrune.flags
};

class Application {
 public:
  virtual ~Application() = default;

  virtual Window* newWindow(const WindowOptions& options) = 0;
  virtual Tray* newTray() = 0;

  // Runs the event loop until quit(); an error when the loop failed.
  virtual Result<void> run() = 0;
  // Asks the framework to end the application; any thread.
  virtual void quit() = 0;

  // Sends a custom event to every page.
  virtual void emitEvent(const std::string& name, const std::string& dataJson) = 0;
  // Handles custom events of one name emitted by pages.
  virtual void onCustomEvent(const std::string& name,
                             std::function<void(const CustomEvent&)> handler) = 0;
  // Sees every custom event that any page emits.
  virtual void addEventListener(std::function<void(const CustomEvent&)> listener) = 0;
  // The application has started (the event loop runs).
  virtual void onStarted(std::function<void()> handler) = 0;
  // A click on the dock icon of the running application (macOS only); the
  // handler's HookEvent cancels the framework's own handling.
  virtual void onDockReopen(std::function<void(HookEvent&)> handler) = 0;

  virtual void setIcon(std::string_view png) = 0;
  virtual bool darkTheme() = 0;
  virtual Result<void> openExternal(const std::string& url) = 0;
  // Start at login for this executable, with no arguments.
  virtual Result<void> enableAutostart() = 0;
  virtual Result<void> disableAutostart() = 0;
  virtual Result<bool> autostartEnabled() = 0;
  // A modal folder choice attached to parent (directories only, new ones can
  // be created, links resolved, one selection); an empty path when the user
  // cancelled.
  virtual Result<std::string> chooseFolder(const std::string& title, Window* parent) = 0;

  // The origin of the desktop's own pages ("scheme://host").
  virtual std::string pageOrigin() const = 0;
  // Installs the navigation policy; it also decides which loopback
  // addresses pages may request at all: a request of any kind to a loopback
  // host goes out only to an origin the policy lets a window show (asked
  // with an empty window name). Until one is set every window may only
  // show pages of the desktop's own origin.
  virtual void setNavigationPolicy(NavigationPolicy policy) = 0;
};

using ApplicationFactory =
    std::function<std::unique_ptr<Application>(const ApplicationOptions& options)>;

}  // namespace kestrune::shell
