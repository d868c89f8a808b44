#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kestrune::platform {

namespace fs = std::filesystem;

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<fs::path> homeDir() {
  if (auto home = getEnv("HOME"); !home.empty()) return fs::path(home);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir &&
      out->pw_dir[0])
    return fs::path(out->pw_dir);
  return fail("$HOME is not defined");
}

fs::path kestruneHome() {
  if (auto v = getEnv("KESTRUNE_HOME"); !v.empty()) return fs::path(v);
  if (auto home = homeDir()) return *home / ".kestrune";
  return fs::path(".kestrune");
}

Result<fs::path> userConfigDir() {
  if (auto v = getEnv("XDG_CONFIG_HOME"); !v.empty()) {
    if (fs::path(v).is_absolute()) return fs::path(v);
    return fail("path in $XDG_CONFIG_HOME is relative");
  }
  auto home = homeDir();
  if (!home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home / ".config";
}

Result<fs::path> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(systemError("read executable path", errno));
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

Result<fs::path> executableDir() {
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  return exe->parent_path();
}

Result<std::string> hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(systemError("hostname", errno));
  return std::string(buf);
}

}  // namespace kestrune::platform
