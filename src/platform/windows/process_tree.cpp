#include "platform/process_tree.h"

#include <windows.h>

#include <string>

namespace kestrune::platform {

void becomeChildSubreaper() {}

// Windows keeps no zombies: a process object goes once its last handle closes.
int reapAdoptedChildren() { return 0; }

void killProcessTree(int pid) {
  if (pid <= 0) return;
  std::wstring cmd = L"taskkill /F /T /PID " + std::to_wstring(pid);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace kestrune::platform
