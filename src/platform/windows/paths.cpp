/*
 * Looks up user directories, the executable's path and the host name; the directory lookups go
 * through getEnv, so an empty variable counts as unset and leads to their fallback or failure.
 */
#include "platform/paths.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdlib>

#include "platform/windows/win_util.h"

namespace kestrune::platform {

namespace fs = std::filesystem;

std::string getEnv(const char* name) {
  std::wstring wname = win::widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  // The first call returned the size with the terminator, this one the length without it: a
  // 4-character value gives 5, then 4.
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return win::narrow(buf);
}

Result<fs::path> homeDir() {
  if (auto p = getEnv("USERPROFILE"); !p.empty()) return fs::path(win::widen(p));
  return fail("%userprofile% is not defined");
}

fs::path kestruneHome() {
  if (auto v = getEnv("KESTRUNE_HOME"); !v.empty()) return fs::path(win::widen(v));
  if (auto home = homeDir()) return *home / ".kestrune";
  return fs::path(".kestrune");
}

Result<fs::path> userConfigDir() {
  auto v = getEnv("APPDATA");
  if (v.empty()) return fail("%AppData% is not defined");
  return fs::path(win::widen(v));
}

Result<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError().wrap("read executable path"));
    // A full buffer means the path was cut short, so only n below the size is accepted; otherwise
    // the size doubles, from 260 to 520 and on.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> executableDir() {
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  return exe->parent_path();
}

Result<std::string> hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return fail(win::lastError());
  return win::narrow(std::wstring(buf, n));
}

}  // namespace kestrune::platform
