#include "base/error.h"

#include <cstring>

namespace kestrune {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

Error systemError(std::string_view context, int err) { return Error(errnoText(err)).wrap(context); }

}  // namespace kestrune
