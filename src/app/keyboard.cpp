// Every window by keyboard: the preferences, which otherwise hang off the
// tray icon alone, and quitting, which otherwise needs the preferences'
// button.
#include "app/keyboard.h"
#include "app/app.h"

namespace kestrune::app {

void App::registerShortcuts() {
  for (shell::Window* window : {window_, settingsWindow_, companyWindow_}) {
    // The same request as the preferences' quit button, so the same order of
    // shut-down follows.
    window->onShortcut(kQuitShortcut, [this] { requestQuit(); });
  }
  for (shell::Window* window : {window_, companyWindow_}) {
    window->onShortcut(kPreferencesShortcut, [this] {
      if (tray_) tray_->showAttachedWindow();
    });
  }
  settingsWindow_->onShortcut(kCloseShortcut, [this] { HideSettings(); });
}

}  // namespace kestrune::app
