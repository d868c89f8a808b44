// The page runtime injected into every page: a bridge in an isolated script
// world that alone holds the native channel, and a small facade in the page's
// own world (window.kestrune) that talks to the bridge with window messages.
//
// window.kestrune:
//   call(name, ...args)  -> Promise; name is "main.App." + operation; resolves
//                          with the operation's JSON result, rejects with the
//                          error text (a string). Own-origin pages only.
//   emit(name, data)     custom event to the desktop. Pages of other origins
//                          send the name only (a simple event message), which
//                          the desktop takes only in windows that accept them.
//   on(name, fn)         fn(data) for every event of that name the desktop
//                          sends; returns a function that unsubscribes.
//   off(name)            removes every listener of that name.
//   flags                the application's page flags (a plain object).
// Window drag: in frameless windows a press of the primary button on an
// element whose computed CSS custom property --kestrune-draggable is "drag"
// moves the window. The property inherits, so a whole bar can be marked and
// single children opted out with "--kestrune-draggable: no-drag"; form
// controls, buttons and links never start a drag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell_qt {

// The isolated world's script; qwebchannelJs is Qt's client library.
std::string bridgeWorldScript(std::string_view qwebchannelJs);

// script, run only while the document's origin is one of origins: its
// address (location.origin, which a page cannot redefine) is listed, and the
// origin the facade recorded when the document was created (its true origin,
// opaque for a sandboxed document) is that same origin. The native side
// checks the page's address before it sends a script, and this guard closes
// the gap in which that address already names a page that is still loading
// while the old document runs. Empty when no origin can be named.
std::string originGuardedScript(const std::vector<std::string>& origins, std::string_view script);

// The page world's facade with the application's flags (a JSON object text;
// anything else gives {}).
std::string pageFacadeScript(std::string_view flagsJson);

}  // namespace kestrune::shell_qt
