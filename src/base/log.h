// Diagnostics to standard error, one line each, prefixed with the local date
// and time ("2006/01/02 15:04:05 "). Never pass a token, password, credential,
// key or pairing code.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrune {

void logLine(std::string_view text);

// "what: error text"
void logError(std::string_view what, const Error& error);

}  // namespace kestrune
