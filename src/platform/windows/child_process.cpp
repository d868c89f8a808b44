// Windows: CreateProcessW with anonymous pipes and no console window. The
// child starts suspended and joins a job object of its own before it runs, so
// every process it starts belongs to the job too and ending the job ends the
// whole tree, whatever became of the processes in between. Where the child
// cannot join a job (a parent job that forbids nesting), the tree is ended by
// "taskkill /F /T /PID n" instead.
#include "platform/child_process.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace kestrune::platform {

namespace {

constexpr DWORD kNoWindow = CREATE_NO_WINDOW;  // 0x08000000

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

Error lastError(const std::string& what) {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (buf) {
    int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
    text.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    WideCharToMultiByte(CP_UTF8, 0, buf, -1, text.data(), n, nullptr, nullptr);
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
      text.pop_back();
  }
  return Error(text.empty() ? "error " + std::to_string(code) : text).wrap(what);
}

// One argument quoted the way the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(slashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

void closeHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Runs a command without a console window and waits for it; the outcome is ignored.
void runHidden(std::wstring cmd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, kNoWindow, nullptr, nullptr,
                      &si, &pi))
    return;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(PROCESS_INFORMATION pi, HANDLE job, HANDLE in, HANDLE out, HANDLE err)
      : process_(pi.hProcess),
        job_(job),
        pid_(static_cast<int>(pi.dwProcessId)),
        in_(in),
        out_(out),
        err_(err) {
    CloseHandle(pi.hThread);
  }
  ~WindowsChild() override {
    closeHandle(in_);
    closeHandle(out_);
    closeHandle(err_);
    closeHandle(job_);
    closeHandle(process_);
  }

  int pid() const override { return pid_; }

  Result<void> writeStdin(std::string_view bytes) override {
    std::lock_guard lock(inMu_);
    if (!in_) return fail("write |1: file already closed");
    while (!bytes.empty()) {
      DWORD n = 0;
      if (!WriteFile(in_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
        return fail(lastError("write |1"));
      bytes.remove_prefix(n);
    }
    return {};
  }

  void closeStdin() override {
    std::lock_guard lock(inMu_);
    closeHandle(in_);
  }

  Result<size_t> readStdout(char* buffer, size_t size) override {
    if (outAbandoned_.load()) return size_t{0};
    return readFrom(out_, buffer, size);
  }

  Result<size_t> readStderr(char* buffer, size_t size) override {
    if (abandoned_.load()) return size_t{0};
    return readFrom(err_, buffer, size);
  }

  void abandonStderr() override {
    abandoned_.store(true);
    CancelSynchronousIo(GetCurrentThread());  // best effort; the reader also checks the flag
  }

  void abandonStdout() override {
    outAbandoned_.store(true);
    CancelSynchronousIo(GetCurrentThread());  // best effort; the reader also checks the flag
  }

  void awaitExit() override { WaitForSingleObject(process_, INFINITE); }

  void killTree() override {
    std::lock_guard lock(reapMu_);
    if (reaped_) return;
    if (job_ && TerminateJobObject(job_, 1)) return;
    std::wstring cmd = L"taskkill /F /T /PID " + std::to_wstring(pid_);
    runHidden(cmd);
  }

  int wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    std::lock_guard lock(reapMu_);
    reaped_ = true;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<int>(code);
  }

 private:
  static Result<size_t> readFrom(HANDLE h, char* buffer, size_t size) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, static_cast<DWORD>(size), &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
      return fail(lastError("read pipe"));
    }
    return static_cast<size_t>(n);
  }

  HANDLE process_;
  HANDLE job_;  // null when the child could not join a job
  int pid_;
  std::mutex inMu_;
  HANDLE in_, out_, err_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> outAbandoned_{false};
  std::mutex reapMu_;
  bool reaped_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildLaunch& launch) {
  // No ruleset can be prepared here; a child must never run with fewer
  // limits than its caller asked for.
  if (launch.confinement) return fail("kernel confinement is not available on Windows");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr,
         errRead = nullptr, errWrite = nullptr;
  auto cleanup = [&] {
    for (HANDLE* h : {&inRead, &inWrite, &outRead, &outWrite, &errRead, &errWrite}) closeHandle(*h);
  };
  if (!CreatePipe(&inRead, &inWrite, &sa, 0)) {
    auto e = lastError("pipe");
    cleanup();
    return fail(e);
  }
  if (!CreatePipe(&outRead, &outWrite, &sa, 0) || !CreatePipe(&errRead, &errWrite, &sa, 0)) {
    auto e = lastError("pipe");
    cleanup();
    return fail(e);
  }
  // Only the child's ends are inherited.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring program = launch.program.wstring();
  std::wstring cmd;
  appendQuoted(cmd, program);
  for (const auto& a : launch.args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  // The environment block: NAME=value strings, each ended by a NUL, then one more NUL.
  std::wstring envBlock;
  for (const auto& e : launch.env) {
    envBlock += widen(e);
    envBlock += L'\0';
  }
  envBlock += L'\0';
  if (launch.env.empty()) envBlock += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  std::wstring dir = launch.workDir.wstring();
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      kNoWindow | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, envBlock.data(),
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    auto e = lastError("fork/exec " + launch.program.string());
    cleanup();
    return fail(e);
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) closeHandle(job);
  ResumeThread(pi.hThread);
  closeHandle(inRead);
  closeHandle(outWrite);
  closeHandle(errWrite);
  std::unique_ptr<ChildProcess> child =
      std::make_unique<WindowsChild>(pi, job, inWrite, outRead, errRead);
  return child;
}

}  // namespace kestrune::platform
