#include "platform/sleep_inhibitor.h"

#include <windows.h>

#include "platform/windows/win_util.h"

namespace kestrune::platform {

Result<std::function<void()>> startSleepInhibitor() {
  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED; set once, not re-asserted.
  if (SetThreadExecutionState(0x80000003u) == 0)
    return fail(win::lastError().wrap("prevent sleep on Windows"));
  return std::function<void()>([] { SetThreadExecutionState(0x80000000u); });
}

}  // namespace kestrune::platform
