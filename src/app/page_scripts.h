// The scripts the desktop injects into the main window's page and keeps
// re-injecting for ten seconds after every navigation: the native title bar
// marker, the theme reporter, the external link catcher, the connection
// panel (the page half of the workspace and runtime bridges) and the sign-in
// hand-off. Each script guards itself against a second installation.
#pragma once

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

  // Starts a refresh task: every injection period, for the configured number
  // of cycles, each of the installers below in order.
  void scheduleDragOverlay();

  void installNativeWindowChrome();
  void installWindowTheme();
  void installExternalLinks();
  void installConnectionPanel();

 private:
  App& app_;
  CompanySession& session_;
};

}  // namespace kestrune::app
