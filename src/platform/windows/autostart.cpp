// Start at login through a value of HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
#include "platform/autostart.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/windows/win_util.h"

namespace kestrune::platform {

namespace {

const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Folds case one character at a time, so that value names and program paths that differ only in
// case compare equal.
std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

std::wstring commandFor(const AutostartEntry& e) { return win::quoteArg(e.executable.wstring()); }

// Accepts the quoted command that enableAutostart writes and also the bare path, so an entry
// written without quotes is still recognised.
bool sameProgram(const std::wstring& data, const AutostartEntry& e) {
  return lower(data) == lower(commandFor(e)) || lower(data) == lower(e.executable.wstring());
}

// Calls f with the name and text of each string value under the key. When f returns true it has
// deleted that value, and the same index is read again.
template <class F>
Result<void> eachValue(HKEY key, F f) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD nameLen = 16384, type = 0, size = 0;
    // The first call passes no data buffer and only learns the type and the size in bytes; the
    // second one fetches the text.
    LONG r = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size);
    if (r == ERROR_NO_MORE_ITEMS) return {};
    if (r != ERROR_SUCCESS) return fail(win::lastError(static_cast<DWORD>(r)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    // One extra character leaves room for a terminator, since registry strings may be stored
    // without one; the resize below then cuts at the first NUL.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD dataSize = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    nameLen = 16384;
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &dataSize) != ERROR_SUCCESS)
      continue;
    data.resize(wcsnlen(data.c_str(), data.size()));
    // Deleting value 0 wraps i to the largest DWORD, and the loop's ++i brings it back to 0.
    if (f(std::wstring(name, nameLen), data)) --i;  // a deleted value shifts the index
  }
}

}  // namespace

Result<void> enableAutostart(const AutostartEntry& entry) {
  HKEY key;
  LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr);
  if (r != ERROR_SUCCESS) return fail(win::lastError(static_cast<DWORD>(r)));
  std::wstring name = win::widen(entry.name);
  // Drops entries that start the same program under another name, so it is not started twice at
  // login. The entry's own name is left for the write below to replace.
  auto scan = eachValue(key, [&](const std::wstring& n, const std::wstring& data) {
    if (lower(n) != lower(name) && sameProgram(data, entry)) {
      RegDeleteValueW(key, n.c_str());
      return true;
    }
    return false;
  });
  std::wstring cmd = commandFor(entry);
  // The size is in bytes and must include the terminating NUL.
  r = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                     static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return fail(win::lastError(static_cast<DWORD>(r)));
  return scan;
}

Result<void> disableAutostart(const AutostartEntry& entry) {
  HKEY key;
  LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_ALL_ACCESS, &key);
  // Without the Run key there is no entry to remove, so this counts as success.
  if (r == ERROR_FILE_NOT_FOUND) return {};
  if (r != ERROR_SUCCESS) return fail(win::lastError(static_cast<DWORD>(r)));
  // Matches by program, not by name, so entries under other names go too.
  auto scan = eachValue(key, [&](const std::wstring& n, const std::wstring& data) {
    if (sameProgram(data, entry)) {
      RegDeleteValueW(key, n.c_str());
      return true;
    }
    return false;
  });
  RegCloseKey(key);
  return scan;
}

Result<bool> autostartEnabled(const AutostartEntry& entry) {
  HKEY key;
  LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key);
  if (r == ERROR_FILE_NOT_FOUND) return false;
  if (r != ERROR_SUCCESS) return fail(win::lastError(static_cast<DWORD>(r)));
  bool found = false;
  auto scan = eachValue(key, [&](const std::wstring&, const std::wstring& data) {
    if (sameProgram(data, entry)) found = true;
    return false;
  });
  RegCloseKey(key);
  if (!scan) return fail(scan.error());
  return found;
}

}  // namespace kestrune::platform
