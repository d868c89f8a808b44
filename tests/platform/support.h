// What the platform tests need from the system they run on, one way on each.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>

#include "test_support/proc_stat.h"
#endif

#include "platform/paths.h"
#include "test_support/eventually.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace kestrune::test {

// True when the tests run under Wine rather than Windows: its ntdll exports
// wine_get_version. Tests name what Wine does differently in their skip reason.
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The probe program, built beside the test executable (whose path the build
// knows only as seen from the build machine, not from inside Wine).
inline std::filesystem::path probeProgram() {
  auto dir = platform::executableDir();
#ifdef _WIN32
  return dir ? *dir / "platform_probe.exe" : std::filesystem::path();
#else
  return dir ? *dir / "platform_probe" : std::filesystem::path();
#endif
}

// True while the process runs (a zombie on Linux counts as ended).
inline bool processRuns(int pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool runs = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return runs;
#else
  auto st = procStat(pid);
  return st && st->state != 'Z';
#endif
}

#ifdef _WIN32
inline std::wstring wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
inline std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}
#endif

// The variable's value (UTF-8), or nothing when it is unset.
inline std::optional<std::string> envValue(const std::string& name) {
#ifdef _WIN32
  std::wstring w = wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return utf8(value.c_str());
#else
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

// Ends a process left behind by a failed test, so that it cannot hold up the
// rest of the run.
inline void terminate(int pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
#else
  ::kill(pid, SIGKILL);
#endif
}

// This process's environment as NAME=value strings.
inline std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    // Entries such as "=C:=C:\\" hold the current directory per drive.
    if (*p == L'=') continue;
    out.push_back(utf8(p));
  }
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
#endif
  return out;
}

inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The C runtime's copy (getenv) and the system's (GetEnvironmentVariable)
  // both; an empty value only the system can hold.
  if (!value.empty()) _wputenv_s(wide(name).c_str(), wide(value).c_str());
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
  _wputenv_s(wide(name).c_str(), L"");
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

// Sets a variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = envValue(name_);
    if (value)
      setEnv(name_, *value);
    else
      unsetEnv(name_);
  }
  ~ScopedEnv() {
    if (old_)
      setEnv(name_, *old_);
    else
      unsetEnv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace kestrune::test
