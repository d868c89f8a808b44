#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::platform {

// Opens an address with the system's default handler. The address is passed
// as a single argument, never through a shell.
Result<void> openAddress(const std::string& url);

// Shows a file selected in the system's file manager, else opens its folder.
Result<void> revealFile(const std::string& path);

}  // namespace kestrune::platform
