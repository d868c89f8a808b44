// The shell compares origins with the parser the rest of the desktop uses.
#pragma once

#include "base/origin.h"

namespace kestrune::shell_qt {

using origin::originListed;
using origin::webOrigin;

}  // namespace kestrune::shell_qt
