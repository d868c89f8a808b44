/*
 * Reports what is running and on what: name, version and revision are compile-time constants,
 * while the platform text is asked of the system at run time.
 */
#include "app/build_info.h"

#include "kestrune_revision.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace kestrune::app {

std::string_view productName() { return "kestrune"; }
std::string_view productVersion() { return KESTRUNE_VERSION; }
std::string_view sourceRevision() { return KESTRUNE_SOURCE_REVISION; }

std::string platformDescription() {
#ifdef _WIN32
  return "Windows";
#else
  utsname name{};
  if (::uname(&name) != 0) return "unknown system";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
#endif
}

}  // namespace kestrune::app
