#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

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
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && out->pw_dir[0])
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

// The kernel names the file the process runs, with every link resolved: run
// through /usr/bin/kestrune it is the installed /usr/lib/kestrune/kestrune.
// Once that file has been replaced (a package upgrade while the desktop runs)
// the kernel appends " (deleted)"; the path the program was started from is
// then still the right one to name, for start at login and for the files
// installed beside it.
Result<fs::path> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(systemError("read executable path", errno));
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    // A file may really carry that name: it is then the running file itself.
    struct stat running;
    struct stat named;
    bool literal = ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
                   running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!literal) path.resize(path.size() - kDeleted.size());
  }
  return fs::path(path);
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
