// The desktop framework on Qt WebEngine. Kept free of Qt headers so that the
// process entry includes only this.
//
// Environment read once, by prepareQtProcess:
//   KESTRUNE_DEVTOOLS_PORT  a port number: the Chrome DevTools Protocol is
//                           served on 127.0.0.1:<port>. Without it remote
//                           debugging stays off, whatever else asks for it.
//   QTWEBENGINE_CHROMIUM_FLAGS  the engine's switches, less any that concern
//                           remote debugging; when unset the offscreen
//                           platform gets "--disable-gpu".
// Both are removed from the environment (as is QTWEBENGINE_REMOTE_DEBUGGING)
// so that no child process inherits them; the engine gets its switches as
// arguments instead.
//   KESTRUNE_LOG_WEB_ENGINE  "1": the web engine's and Qt's own messages
//                           (page console lines included) reach standard
//                           error; otherwise only Qt's critical messages
//                           do, through the desktop's log.
//   KESTRUNE_SHOW_TRAY_WINDOW  "1": once started, the tray's attached window
//                           is shown as a right click on the icon would show
//                           it (for sessions without a system tray, such as
//                           the headless demo).
// The command line is not read: the web engine sees the program name only.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace kestrune {

// Reads and removes the environment variables above. Changing the
// environment is safe only while the process has a single thread, so the
// process entry calls this first of all; createQtApplication calls it too
// (once is enough) for programs that create the application straight away.
void prepareQtProcess();

// Creates the Qt application on the calling thread, which becomes the UI
// thread: run() must be called there. Returns null (after logging why) when
// the web engine cannot be set up.
std::unique_ptr<shell::Application> createQtApplication(const shell::ApplicationOptions& options,
                                                        int& argc, char** argv);

}  // namespace kestrune
