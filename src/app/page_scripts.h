// The scripts the desktop injects into the main window's page and keeps
// re-injecting for ten seconds after every navigation: the native title bar
// marker, the theme reporter, the external link catcher, the connection
// panel (the page half of the workspace and runtime bridges) and the sign-in
// hand-off. Each script guards itself against a second installation.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrune::app {

class App;
class CompanySession;

// The configuration handed to connection-panel.js.
json::object connectionPanelConfig(std::string_view address, std::string_view nonce);

// "(" + script + ")(" + argument JSON + ")": runs a one-function script with its argument.
std::string callScript(std::string_view function, std::string_view argumentJson);

class PageScripts {
 public:
  PageScripts(App& app, CompanySession& session) : app_(app), session_(session) {}

  // Every injection period, for the configured number of cycles, each of the
  // installers below in order. One refresh runs at a time: scheduling again
  // while it runs restarts its count instead of starting another.
  void scheduleDragOverlay();
  // A refresh is running (tests, diagnostics).
  bool refreshing();

  void installNativeWindowChrome();
  void installWindowTheme();
  void installExternalLinks();
  void installConnectionPanel();

 private:
  App& app_;
  CompanySession& session_;
  std::mutex mu_;  // cyclesLeft_, refreshing_
  int cyclesLeft_ = 0;
  bool refreshing_ = false;
};

}  // namespace kestrune::app
