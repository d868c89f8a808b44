// Keeps the system (and display) awake while the desktop runs.
#pragma once

#include <functional>

#include "base/error.h"

namespace kestrune::platform {

// Starts inhibiting sleep; the returned operation releases it (call once).
Result<std::function<void()>> startSleepInhibitor();

}  // namespace kestrune::platform
