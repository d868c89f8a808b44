#include "platform/termination.h"

#include <windows.h>

#include <utility>

namespace kestrune::platform {

namespace {

std::function<void()>& handler() {
  static std::function<void()> h;
  return h;
}

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (handler()) handler()();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// A GUI process gets WM_QUERYENDSESSION through the framework; the console
// handler covers starts from a terminal.
void handleTerminationRequests(std::function<void()> onRequest) {
  handler() = std::move(onRequest);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

}  // namespace kestrune::platform
