// What the Qt windows and tray share with the application object.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "shell/shell.h"

class QThreadPool;

namespace kestrune::shell_qt {

class UiDispatcher;

struct ShellContext {
  UiDispatcher* ui = nullptr;
  shell::Service* service = nullptr;
  Context appContext = Context::background();
  // Runs fn on a worker thread; exceptions are logged, never propagated.
  std::function<void(std::function<void()>)> runWorker;
  // Hands a custom event from a page to the application's handlers.
  std::function<void(const shell::CustomEvent&)> dispatchEvent;
  // The installed navigation policy (or the own-origin default); UI thread.
  std::function<shell::Navigation(const std::string& window, const std::string& url,
                                  bool newWindow)>
      decideNavigation;
  // Opens an address with the system's default handler for a page of the
  // window, as Application::openExternal does, within a bound per window;
  // called on the UI thread, never waits.
  std::function<void(const std::string& window, const std::string& url)> openExternally;
};

}  // namespace kestrune::shell_qt
