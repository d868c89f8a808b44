// Arguments of a service operation as pages send them (a JSON array).
#pragma once

#include <string>

#include "base/json.h"

namespace kestrune::app {

// The i-th argument when it is a string, else "".
inline std::string stringArg(const json::array& args, size_t i) {
  return i < args.size() && args[i].is_string() ? std::string(args[i].get_string()) : std::string();
}

// Anything but a JSON true is false: a page that sends something else never
// widens a grant by accident.
inline bool boolArg(const json::array& args, size_t i) {
  return i < args.size() && args[i].is_bool() && args[i].get_bool();
}

}  // namespace kestrune::app
