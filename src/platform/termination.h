// Requests to end the process from the outside: the session ending (logout,
// shut-down) or a terminal's interrupt. The desktop treats them like its own
// quit button, so that it revokes the device and writes its page storage
// before it goes.
#pragma once

#include <functional>

namespace kestrune::platform {

// Runs onRequest once, on a thread of its own, when a termination request
// arrives. A second request ends the process at once.
void handleTerminationRequests(std::function<void()> onRequest);

}  // namespace kestrune::platform
