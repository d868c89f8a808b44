#include "app/runtime_supervisor.h"

#include <chrono>
#include <cstdlib>

#include "app/app.h"
#include "app/local_task_isolation.h"
#include "app/notifier.h"
#include "app/runtime_supervisor_queue.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sha256.h"
#include "company/client.h"
#include "runtime/platform_names.h"
#include "runtime/portable.h"
#include "runtime/process.h"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// PATH of the runtime: its interpreter's folder, its tools, then the desktop's own.
std::string runtimePath(const fs::path& root) {
  std::string path = (root / runtime::kInterpreterPath).parent_path().string();
  path += runtime::kPathListSeparator;
  path += (root / "tools").string();
  path += runtime::kPathListSeparator;
  if (const char* own = std::getenv("PATH")) path += own;
  return path;
}

std::string pageEventScript(const std::string& origin, const std::string& nonce,
                            std::string_view eventObject) {
  std::string script =
      "(function(origin,nonce,event){if(location.origin===origin)window.__kestruneRuntimeEvent?."
      "(nonce,event);})(";
  script += jsonQuote(origin, true);
  script += ',';
  script += jsonQuote(nonce, true);
  script += ',';
  script += eventObject;
  script += ')';
  return script;
}

}  // namespace

std::filesystem::path companyStateDir(const std::filesystem::path& dataDir,
                                      std::string_view address, std::int64_t ownerUserID) {
  std::string key(address);
  key += '\0';
  key += std::to_string(ownerUserID);
  return dataDir / "company-runtime" / "accounts" / sha256Hex(key);
}

std::optional<std::vector<std::string>> absoluteArtifactPaths(std::string_view artifactsJson) {
  auto parsed = parseJson(artifactsJson);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : parsed->get_array()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return std::nullopt;
    const json::value* path = findField(item.get_object(), "path");
    if (!path || path->is_null()) continue;
    if (!path->is_string()) return std::nullopt;
    std::string text(path->get_string());
    if (fs::path(text).is_absolute()) paths.push_back(std::move(text));
  }
  return paths;
}

std::string runtimeEventObject(const runtime::Message& message) {
  return runtime::encodeMessage(message);
}

void RuntimeSupervisor::stopCompanyRuntimeLocked() {
  if (app_.companyRuntime_ && app_.window_ && !app_.workspaceNonce_.empty()) {
    std::string origin = app_.pageOriginLocked();
    std::string script =
        "(function(origin,nonce){if(location.origin===origin)window.__kestruneRuntimeEvent?.(nonce,"
        "{event:\"runtime_exit\",status:\"unknown\",error:";
    script += jsonQuote(kRuntimeStopped, true);
    script += "});})(";
    script += jsonQuote(origin, true);
    script += ',';
    script += jsonQuote(app_.workspaceNonce_, true);
    script += ')';
    app_.executeInMain(origin, script);
  }
  ++app_.runtimeEpoch_;
  if (app_.companyRuntime_) {
    logLine("local runtime: stopping");
    app_.companyRuntime_->close();
    app_.companyRuntime_.reset();
  }
  app_.runtimeArtifacts_ = {};
}

Result<std::shared_ptr<runtime::Process>> RuntimeSupervisor::ensureRuntimeProcess(
    const std::string& nonce, const std::string& address, const std::string& action,
    const PackageSource& package) {
  std::lock_guard start(app_.runtimeStartMu_);
  std::unique_lock lock(app_.companyMu_);
  if (nonce != app_.workspaceNonce_ || address != app_.companyURL_) return fail(kAccountSwitched);
  if (!app_.company_) return fail(company::kDeviceNotConnected);
  auto identity = app_.company_->RuntimeIdentity();
  if (!identity) return fail(identity.error());
  if (app_.workspacePath_.empty() || !app_.workspaceGrant_ || !app_.workspaceError_.empty())
    return fail(kWorkspaceRequired);
  if (app_.companyRuntime_ && app_.companyRuntime_->alive()) return app_.companyRuntime_;
  if (action == "cancel" || action == "hitl_resume") return fail(kRuntimeGone);
  const std::string workspace = app_.workspacePath_;
  const std::uint64_t epoch = app_.runtimeEpoch_;
  lock.unlock();

  logLine("local runtime: preparing for " + logQuoted(action));
  auto root = package();
  if (!root) {
    logError("local runtime: prepare", root.error());
    return fail(root.error());
  }
  const fs::path stateDir =
      companyStateDir(app_.config_.dataDir, address, identity->status.OwnerUserID);
  if (auto made = makeDirs(stateDir, 0700); !made) {
    logError("create runtime state directory", made.error());
    return fail(kStateDirFailed);
  }
  std::string cacheDir = (app_.config_.dataDir / "pyc").string();
  if (auto made = makeDirs(cacheDir, 0700); !made) {
    logError("create runtime bytecode cache", made.error());
    cacheDir.clear();
  }
  auto env = runtime::environment(stateDir.string(), *root, runtimePath(*root), cacheDir);
  auto sandbox = prepareLocalTaskSandbox(app_.store().get().localTaskIsolation,
                                         {workspace, stateDir, cacheDir, *root});
  if (!sandbox) {
    logError("start local runtime", sandbox.error());
    return fail(kIsolationFailed);
  }
  if (*sandbox) (*sandbox)->adjustEnvironment(env);

  lock.lock();
  const Context& group = app_.tasks().context();
  if (group.done() || nonce != app_.workspaceNonce_ || address != app_.companyURL_ ||
      workspace != app_.workspacePath_ || epoch != app_.runtimeEpoch_ || !app_.workspaceGrant_)
    return fail(kStartCancelled);

  auto queue = std::make_shared<RuntimeEventQueue>(kRuntimeEventQueueSize, highWater_);
  bool spawned = app_.tasks().spawn([this, queue, nonce, address, epoch](const Context& ctx) {
    auto token = ctx.onDone([queue] { queue->abandon(); });
    while (auto message = queue->pop()) {
      if (!deliverRuntimeEvent(nonce, address, epoch, *message)) break;
    }
    ctx.removeOnDone(token);
    // Nothing of this process can reach the page any more; the reader must
    // not wait for room that nobody makes.
    queue->abandon();
  });
  if (!spawned) return fail(kStartCancelled);

  // The handler holds the queue only, never the App: the reader may outlive both.
  runtime::EventHandler onEvent = [queue](const runtime::Message& message) {
    if (message.event == "runtime_exit")
      logLine("local runtime: exited" + (message.status.empty()
                                             ? std::string()
                                             : " with status " + logQuoted(message.status)));
    if (!queue->push(message)) return;
    if (message.event == "runtime_exit") queue->close();
  };
  if (*sandbox) onEvent = explainIsolationRefusals(std::move(onEvent));
  auto process =
      runtime::Process::start(*root / runtime::kInterpreterPath, *root / runtime::kLauncherName,
                              workspace, std::move(env), std::move(onEvent), std::move(*sandbox));
  if (!process) {
    queue->close();
    lock.unlock();
    logError("start local runtime", process.error());
    runtime::companyPortableCache().invalidate(*root);
    return fail(kRuntimeWontStart);
  }
  auto proc = *process;
  logLine("local runtime: started from " + root->string() + " in the workspace " + workspace);
  app_.companyRuntime_ = proc;
  const std::int64_t expiresAt = identity->status.ExpiresAt;
  app_.tasks().spawn(
      [this, watched = std::weak_ptr(proc), nonce, address, epoch, expiresAt](const Context& ctx) {
        watchRuntimeIdentity(ctx, watched, nonce, address, epoch, expiresAt);
      });
  lock.unlock();

  json::object params;
  params["company_url"] = address;
  params["credential"] = identity->credential;
  params["device_id"] = identity->status.DeviceID;
  params["execute_authorized"] = true;
  params["owner_user_id"] = identity->status.OwnerUserID;
  params["state_dir"] = stateDir.string();
  params["workspace"] = workspace;
  auto initialized = proc->request(group.withTimeout(app_.config_.timings.runtimeInitialize),
                                   "initialize", params);

  lock.lock();
  if (!initialized) {
    const bool current = app_.companyRuntime_ == proc;
    const std::string& why = initialized.error().message();
    // A process that died on its own while starting may come from a damaged
    // package: the next start verifies it again instead of trusting the record.
    const bool died = current && (!proc->alive() || why == runtime::kRequestProcessEnded ||
                                  why == runtime::kRequestWriteFailed);
    if (current) stopCompanyRuntimeLocked();
    lock.unlock();
    if (died) runtime::companyPortableCache().invalidate(*root);
    return fail(initialized.error());
  }
  if (app_.companyRuntime_ != proc || nonce != app_.workspaceNonce_ ||
      address != app_.companyURL_ || workspace != app_.workspacePath_ ||
      epoch != app_.runtimeEpoch_ || !app_.workspaceGrant_) {
    lock.unlock();
    proc->close();
    return fail(kStartCancelled);
  }
  return proc;
}

bool RuntimeSupervisor::deliverRuntimeEvent(const std::string& nonce, const std::string& address,
                                            std::uint64_t epoch, const runtime::Message& message) {
  std::lock_guard lock(app_.companyMu_);
  if (epoch != app_.runtimeEpoch_) return false;
  if (nonce != app_.workspaceNonce_ || address != app_.companyURL_ || !app_.window_) return true;
  if (message.event == "done") app_.notifier().taskDone(message.status, message.error);
  if (message.event == "done" && !message.artifacts.empty()) {
    if (auto paths = absoluteArtifactPaths(message.artifacts)) {
      for (auto& path : *paths) app_.runtimeArtifacts_.insert(std::move(path));
    }
  }
  std::string object;
  if (message.error.empty()) {
    object = runtimeEventObject(message);
  } else {
    runtime::Message shown = message;
    shown.error = runtimeErrorText(message.error);
    object = runtimeEventObject(shown);
  }
  std::string origin = app_.pageOriginLocked();
  app_.executeInMain(origin, pageEventScript(origin, nonce, object));
  return true;
}

void RuntimeSupervisor::watchRuntimeIdentity(const Context& ctx,
                                             const std::weak_ptr<runtime::Process>& process,
                                             const std::string& nonce, const std::string& address,
                                             std::uint64_t epoch, std::int64_t expiresAt) {
  while (!ctx.waitFor(app_.config_.timings.identityTick)) {
    if (!checkRuntimeIdentity(process, nonce, address, epoch, expiresAt)) return;
  }
}

bool RuntimeSupervisor::checkRuntimeIdentity(const std::weak_ptr<runtime::Process>& process,
                                             const std::string& nonce, const std::string& address,
                                             std::uint64_t epoch, std::int64_t expiresAt) {
  std::lock_guard lock(app_.companyMu_);
  // A process that ended is replaced by a new one with a watcher of its own.
  if (nonce != app_.workspaceNonce_ || address != app_.companyURL_ || epoch != app_.runtimeEpoch_ ||
      !app_.companyRuntime_ || !app_.companyRuntime_->alive() ||
      app_.companyRuntime_ != process.lock())
    return false;
  std::string state = app_.company_ ? app_.company_->Status().State : "unpaired";
  if (state == "unpaired" || state == "disconnected" || nowUnix() >= expiresAt) {
    stopCompanyRuntimeLocked();
    return false;
  }
  return true;
}

}  // namespace kestrune::app
