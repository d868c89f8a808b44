// Small helpers shared by the Windows implementations: UTF-8 <-> UTF-16 and
// system error texts.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace kestrune::platform::win {

inline std::wstring widen(const std::string& s) {
  // The API rejects a length of 0, so empty input returns early.
  if (s.empty()) return {};
  // The first call only counts UTF-16 units and the second fills them in. Because the length is
  // passed, no terminator is counted or written.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The default argument is evaluated at the call, before the body can disturb the thread's last
// error. Registry functions return their code instead, so their callers pass it in.
inline Error lastError(DWORD code = GetLastError()) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast and LocalFree.
  // Marks such as %1 are left alone, since no arguments are given.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return Error(narrow(text));
}

// Starts a program without a console window and without waiting for it.
inline Result<void> startDetached(const std::wstring& commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a private copy.
  std::wstring cmd = commandLine;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return fail(lastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// Quotes one argument by the Windows command-line rules, only when needed.
inline std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      // Backslashes act as escapes only before a quote, so a run of 2 before one becomes 5: 4 for
      // the pair itself and 1 for the quote.
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      out.append(slashes, L'\\');
      slashes = 0;
    }
    if (c != L'\\') out.push_back(c);
  }
  // A run at the end is doubled, or it would escape the closing quote.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace kestrune::platform::win
