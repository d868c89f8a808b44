#include "base/error.h"

#include <cstring>

namespace kestrune {

std::string errnoText(int err) {
  char buf[256];
#ifdef _WIN32
  // The C runtime of Windows has the bounded strerror_s instead.
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return std::string(buf);
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
#endif
}

Error systemError(std::string_view context, int err) { return Error(errnoText(err)).wrap(context); }

}  // namespace kestrune
