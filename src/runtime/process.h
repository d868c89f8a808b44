// The local agent runtime as a child process speaking JSON lines.
//
// Requests go to the child's standard input, one compact JSON object per line;
// replies and events come back on its standard output, and its standard error
// is kept as a small diagnostic tail. One Process stands for one child; there
// is no restart: after it has ended, a new Process is started instead.
//
// Nothing here knows about accounts, workspaces or pages.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/diagnostics.h"
#include "runtime/message.h"

namespace kestrune::platform {
class ChildProcess;
}

namespace kestrune::runtime {

class TaskSandbox;

// Called on the reader thread for each event, and once with "runtime_exit"
// after the child has ended. The next line is read only after it returns.
// It may run after close() has returned; waitEnded() tells when it no longer can.
// It must not wait for a reply of the same process: replies are routed by the
// thread it runs on.
using EventHandler = std::function<void(const Message&)>;

inline constexpr const char* kRequestWriteFailed = "本地运行时连接已中断，请核对任务状态后重试";
inline constexpr const char* kRequestTimedOut = "本地运行时响应超时；请核对任务状态，避免重复执行";
inline constexpr const char* kRequestProcessEnded = "本地运行时已退出，请重新连接";
inline constexpr const char* kRuntimeExitPrefix =
    "本地运行时已退出；请核对任务结果后重新连接，不会自动重做已执行操作。诊断：";

class Process {
 public:
  // Runs: python -X utf8 -u <launcher> company-runtime, in workDir, with
  // exactly the given environment. The child leads its own process group and
  // keeps its orphans below it, so close() ends everything it started.
  // With a sandbox, the child and its descendants run under its ruleset; the
  // sandbox is released (its temporary directory removed) once the child has
  // ended.
  static Result<std::shared_ptr<Process>> start(const std::filesystem::path& python,
                                                const std::filesystem::path& launcher,
                                                const std::filesystem::path& workDir,
                                                std::vector<std::string> environment,
                                                EventHandler onEvent,
                                                std::shared_ptr<TaskSandbox> sandbox = nullptr);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends one request and waits for its reply, the end of the process or the
  // end of ctx. Returns the reply's raw "result" (empty when it had none).
  // Safe to call from many threads at once.
  Result<std::string> request(const Context& ctx, std::string_view method,
                              const boost::json::value& params);
  // The same with params given as JSON text; they are re-emitted compact.
  // Empty text sends null.
  Result<std::string> requestRaw(const Context& ctx, std::string_view method,
                                 std::string_view rawParams);

  bool alive() const { return !done_.load(); }
  // Whether the child runs under a confining ruleset.
  bool confined() const { return confined_; }

  // Closes the child's input and ends its process tree; only the first call
  // acts. Does not wait: the reader notices the end and finishes.
  void close();

  // Blocks until the exit sequence is over, the "runtime_exit" handler call
  // included, or ctx ends; true when it is over. After it, the handler is
  // never called again.
  bool waitEnded(const Context& ctx) const;

  int pid() const { return pid_; }
  // How many times the process tree was ended (0 or 1).
  int killCount() const { return killCount_.load(); }
  std::string diagnosticTail() const { return diagnostics_.tail(); }

 private:
  struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    bool hasReply = false;
    Message reply;
    bool ended = false;
    bool cancelled = false;
  };

  Process() = default;
  Result<std::string> send(const Context& ctx, std::string_view method, std::string paramsJson);
  void kill();
  static void readerMain(std::shared_ptr<Process> self);
  void route(Message&& message);
  void finish(bool protocolFailure);

  std::unique_ptr<platform::ChildProcess> child_;
  int pid_ = 0;
  EventHandler onEvent_;
  RuntimeDiagnostics diagnostics_;
  std::shared_ptr<TaskSandbox> sandbox_;  // released by the exit sequence
  bool confined_ = false;

  std::mutex writeMu_;
  mutable std::mutex mu_;  // guards pending_ and the ended wait
  mutable std::condition_variable endedCv_;
  std::map<std::string, std::shared_ptr<ReplySlot>> pending_;
  std::atomic<bool> done_{false};
  bool finished_ = false;  // the exit sequence is over; guarded by mu_
  std::atomic<std::uint64_t> seq_{0};
  std::once_flag closeOnce_;
  std::atomic<int> killCount_{0};

  std::thread reader_;
  std::thread stderrCopier_;
  std::mutex stderrMu_;
  std::condition_variable stderrCv_;
  bool stderrDone_ = false;

  // Gives standard output a bounded grace once the child has ended.
  std::thread exitWatcher_;
  std::mutex outputMu_;
  std::condition_variable outputCv_;
  bool outputDone_ = false;  // the reader has stopped reading standard output
  std::optional<std::chrono::steady_clock::time_point> exitedAt_;  // when the child ended
};

// The child's environment: the given base environment (normally the desktop's
// own, in its order) without the variables the runtime must not inherit, then
// the runtime's own settings. home is the per-account state directory,
// pathValue the PATH to give, bytecodeCacheDir where Python may cache
// bytecode (empty: no bytecode is written).
std::vector<std::string> environment(const std::vector<std::string>& base, const std::string& home,
                                     const std::filesystem::path& runtimeRoot,
                                     const std::string& pathValue,
                                     const std::string& bytecodeCacheDir);
// The same starting from this process's environment.
std::vector<std::string> environment(const std::string& home,
                                     const std::filesystem::path& runtimeRoot,
                                     const std::string& pathValue,
                                     const std::string& bytecodeCacheDir);

}  // namespace kestrune::runtime
