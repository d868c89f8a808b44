// The local agent runtime as the desktop supervises it: started on demand
// for the signed-in employee, the current company server and workspace;
// its events carried to the web workspace; stopped the moment the account,
// the workspace or the device identity changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::runtime {
class Process;
struct Message;
}  // namespace kestrune::runtime

namespace kestrune::app {

class App;
class CompanySession;
struct SessionState;

// Messages of runtime supervision.
inline constexpr const char* kAccountSwitched = "账号已切换，请重新打开当前会话";
inline constexpr const char* kWorkspaceRequired =
    "请先在设置中选择本地工作目录并授权；终端将使用当前系统用户权限，工作目录不是安全沙箱";
inline constexpr const char* kRuntimeGone = "本地任务进程已退出；请核对文件和公司任务记录";
inline constexpr const char* kStateDirFailed = "无法创建当前账号的本地运行目录";
inline constexpr const char* kStartCancelled = "账号或工作目录已切换，本地运行时启动已取消";
inline constexpr const char* kRuntimeWontStart =
    "本地运行时无法启动，请重新安装包含完整工具的企业客户端";
inline constexpr const char* kRuntimeStopped =
    "工作目录或账号已切换，本地任务已停止；请核对已生成文件。";

// Events waiting between a runtime's output and the page, at most.
inline constexpr size_t kRuntimeEventQueueSize = 512;

// The message the employee sees for a runtime error code or text.
std::string runtimeErrorText(std::string_view text);

// The per-account state directory of an employee of a company server.
std::filesystem::path companyStateDir(const std::filesystem::path& dataDir,
                                      std::string_view address, std::int64_t ownerUserID);

// The absolute "path" values of a "done" event's artifacts (relative ones are
// left out); nullopt when the value is not an array of objects whose "path"
// is a string.
std::optional<std::vector<std::string>> absoluteArtifactPaths(std::string_view artifactsJson);

// The page event object of a runtime message: its non-empty fields in the
// fixed key order, raw values compact, safe inside a page script.
std::string runtimeEventObject(const runtime::Message& message);

class RuntimeSupervisor {
 public:
  using PackageSource = std::function<Result<std::filesystem::path>()>;

  RuntimeSupervisor(App& app, CompanySession& session) : app_(app), session_(session) {}

  // Stops the runtime: tells the page, raises the epoch, ends the process
  // tree (a signal, no wait) and forgets the reported artifacts. Runs under
  // the session's lock, on the state it guards.
  void stopCompanyRuntimeLocked(SessionState& state);

  // A running runtime process for this page connection and server, started
  // when needed (never for "cancel" and "hitl_resume").
  Result<std::shared_ptr<runtime::Process>> ensureRuntimeProcess(const std::string& nonce,
                                                                 const std::string& address,
                                                                 const std::string& action,
                                                                 const PackageSource& package);

  // Hands one event of the process started under epoch to the page; false
  // when the epoch has moved on, so that nothing of this process ever will be.
  bool deliverRuntimeEvent(const std::string& nonce, const std::string& address,
                           std::uint64_t epoch, const runtime::Message& message);

  // Once per identity tick until ctx ends or the process is gone or
  // replaced: stops the runtime when the device is unpaired, disconnected or its
  // credential has expired (expiresAt, seconds since 1970).
  void watchRuntimeIdentity(const Context& ctx, const std::weak_ptr<runtime::Process>& process,
                            const std::string& nonce, const std::string& address,
                            std::uint64_t epoch, std::int64_t expiresAt);

  // The most events that ever waited in one process's queue (diagnostics and tests).
  size_t eventQueueHighWater() const { return highWater_->load(); }

 private:
  // One identity check; false when the watcher is done.
  bool checkRuntimeIdentity(const std::weak_ptr<runtime::Process>& process,
                            const std::string& nonce, const std::string& address,
                            std::uint64_t epoch, std::int64_t expiresAt);

  App& app_;
  CompanySession& session_;
  // One start at a time: a second start waits for the first and then finds
  // its process running. Held across the start (package, process, the
  // initialize request); nothing else takes it.
  std::mutex startMu_;
  // Shared with the queues, which may outlive the App on a runtime's reader.
  std::shared_ptr<std::atomic<size_t>> highWater_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace kestrune::app
