/*
 * Starts the local runtime process for one page connection, feeds its events to the page and stops
 * it when its session ends. A start takes a snapshot of the session, prepares package, folders and
 * sandbox without the session's lock, then launches the process under that lock only if the
 * snapshot still holds. Events go from the process's reader through a bounded queue to a delivery
 * task, while a second task watches the device identity. The epoch ties these together: each stop
 * raises it, which makes deliveries, watchers and unfinished starts of the earlier epoch give up.
 */
#include "app/runtime_supervisor.h"

#include <chrono>
#include <cstdlib>

#include "app/app.h"
#include "app/company_session.h"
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

// Wall-clock time, because it is compared with the credential's expiry, which is also in seconds
// since 1970.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// PATH of the runtime: its interpreter's folder, its tools, then the desktop's own.
std::string runtimePath(const fs::path& root) {
  // Order decides here: programs in the runtime's own folders are found before programs of the
  // same name on the desktop's PATH.
  std::string path = (root / runtime::kInterpreterPath).parent_path().string();
  path += runtime::kPathListSeparator;
  path += (root / "tools").string();
  path += runtime::kPathListSeparator;
  if (const char* own = std::getenv("PATH")) path += own;
  return path;
}

std::string pageEventScript(const std::string& origin, const std::string& nonce,
                            std::string_view eventObject) {
  // The origin is tested again inside the page, at the moment the script runs. Origin and nonce
  // are quoted here, but eventObject is inserted as it is, so it must already be script-safe JSON.
  // A page without the handler ignores the call.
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
  // The zero byte keeps address and ID apart: without it, "a1" with 2 and "a" with 12 would both
  // give "a12" and share a directory. The hash makes the pair a single folder name, whatever
  // characters the address holds.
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
    // Null items and items with a missing or null path are skipped, but a wrong type rejects the
    // whole list, including paths already collected: an absolute path followed by null gives one
    // path, followed by 7 gives nullopt.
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

void RuntimeSupervisor::stopCompanyRuntimeLocked(SessionState& s) {
  shell::Window* main = app_.mainWindow();
  // The page is told first, while the state still holds the nonce and origin the message is
  // addressed to.
  if (s.runtime && main && !s.nonce.empty()) {
    std::string origin = s.pageOrigin();
    std::string script =
        "(function(origin,nonce){if(location.origin===origin)window.__kestruneRuntimeEvent?.(nonce,"
        "{event:\"runtime_exit\",status:\"unknown\",error:";
    script += jsonQuote(kRuntimeStopped, true);
    script += "});})(";
    script += jsonQuote(origin, true);
    script += ',';
    script += jsonQuote(s.nonce, true);
    script += ')';
    app_.executeInMain(origin, script);
  }
  // Raised even when no runtime exists, so that a start still preparing its package finds its
  // snapshot outdated and is cancelled.
  ++s.epoch;
  if (s.runtime) {
    logLine("local runtime: stopping");
    s.runtime->close();
    s.runtime.reset();
  }
  s.artifacts = {};
}

Result<std::shared_ptr<runtime::Process>> RuntimeSupervisor::ensureRuntimeProcess(
    const std::string& nonce, const std::string& address, const std::string& action,
    const PackageSource& package) {
  // Taken before the session's lock, which is acquired and released several times below. Code
  // already holding the session's lock must not wait for this one, or the two could deadlock.
  std::lock_guard start(startMu_);
  const auto& config = app_.config();
  // What the start is for: this page connection and server, with the
  // workspace, grant and epoch read below.
  SessionSnapshot snap = session_.snapshot(kBindPage | kBindPath | kBindGranted | kBindEpoch);
  if (nonce != snap.nonce || address != snap.url) return fail(kAccountSwitched);
  if (!snap.client) return fail(company::kDeviceNotConnected);
  auto identity = snap.client->RuntimeIdentity();
  if (!identity) return fail(identity.error());
  if (snap.workspacePath.empty() || !snap.grant || !snap.workspaceError.empty())
    return fail(kWorkspaceRequired);
  // A live process serves every action. Past this point a new one would be needed, and "cancel"
  // and "hitl_resume" make sense only for a process that already runs.
  if (snap.runtime && snap.runtime->alive()) return snap.runtime;
  if (action == "cancel" || action == "hitl_resume") return fail(kRuntimeGone);
  const std::string workspace = snap.workspacePath;
  const std::uint64_t epoch = snap.epoch;

  logLine("local runtime: preparing for " + logQuoted(action));
  auto root = package();
  if (!root) {
    logError("local runtime: prepare", root.error());
    return fail(root.error());
  }
  const fs::path stateDir = companyStateDir(config.dataDir, address, identity->status.OwnerUserID);
  if (auto made = makeDirs(stateDir, 0700); !made) {
    logError("create runtime state directory", made.error());
    return fail(kStateDirFailed);
  }
  // Shared by all accounts under the data directory, unlike the state directory. It is also
  // optional: if it cannot be made, the start goes on with an empty path.
  std::string cacheDir = (config.dataDir / "pyc").string();
  if (auto made = makeDirs(cacheDir, 0700); !made) {
    logError("create runtime bytecode cache", made.error());
    cacheDir.clear();
  }
  auto env = runtime::environment(stateDir.string(), *root, runtimePath(*root), cacheDir);
  auto sandbox = prepareLocalTaskSandbox(app_.store().get().localTaskIsolation,
                                         {workspace, stateDir, cacheDir, *root});
  // An error ends the start instead of running without isolation. A successful but empty result is
  // valid too; environment and event handler are then left as they are.
  if (!sandbox) {
    logError("start local runtime", sandbox.error());
    return fail(kIsolationFailed);
  }
  if (*sandbox) (*sandbox)->adjustEnvironment(env);

  const Context& group = app_.tasks().context();
  auto queue = std::make_shared<RuntimeEventQueue>(kRuntimeEventQueueSize, highWater_);
  std::shared_ptr<runtime::Process> proc;
  enum class Start { Running, Cancelled, Failed } started = Start::Running;
  std::optional<Error> startError;
  // Launching and storing the process happen in one step under the session's check, so an account
  // or workspace switch cannot fall between them and leave a process that the session does not
  // know.
  bool current = session_.ifCurrent(snap, [&](SessionState& s) {
    if (group.done()) {
      started = Start::Cancelled;
      return;
    }
    // Spawned before the process, so that a consumer exists for its first event and nothing has to
    // be undone if the task is refused.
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
    if (!spawned) {
      started = Start::Cancelled;
      return;
    }
    // The handler holds the queue only, never the App: the reader may outlive both.
    runtime::EventHandler onEvent = [queue](const runtime::Message& message) {
      if (message.event == "runtime_exit")
        logLine("local runtime: exited" + (message.status.empty()
                                               ? std::string()
                                               : " with status " + logQuoted(message.status)));
      if (!queue->push(message)) return;
      // Closed only after the exit event has been queued, since that is the last one to deliver.
      if (message.event == "runtime_exit") queue->close();
    };
    // Must come before the start call, which moves both the handler and the sandbox away.
    if (*sandbox) onEvent = explainIsolationRefusals(std::move(onEvent));
    auto process =
        runtime::Process::start(*root / runtime::kInterpreterPath, *root / runtime::kLauncherName,
                                workspace, std::move(env), std::move(onEvent), std::move(*sandbox));
    if (!process) {
      // Without a process no exit event will ever close the queue, and the delivery task would
      // keep waiting.
      queue->close();
      started = Start::Failed;
      startError = process.error();
      return;
    }
    proc = *process;
    s.runtime = proc;
    const std::int64_t expiresAt = identity->status.ExpiresAt;
    // The weak pointer lets the watcher notice that the process is gone without keeping it alive
    // itself.
    app_.tasks().spawn([this, watched = std::weak_ptr(proc), nonce, address, epoch,
                        expiresAt](const Context& ctx) {
      watchRuntimeIdentity(ctx, watched, nonce, address, epoch, expiresAt);
    });
  });
  // The order matters: when the callback never ran, started still says Running while proc is null,
  // so current has to be tested first.
  if (!current || started == Start::Cancelled) return fail(kStartCancelled);
  if (started == Start::Running)
    logLine("local runtime: started from " + root->string() + " in the workspace " + workspace);
  if (started == Start::Failed) {
    logError("start local runtime", *startError);
    runtime::companyPortableCache().invalidate(*root);
    return fail(kRuntimeWontStart);
  }

  json::object params;
  params["company_url"] = address;
  params["credential"] = identity->credential;
  params["device_id"] = identity->status.DeviceID;
  params["execute_authorized"] = true;
  params["owner_user_id"] = identity->status.OwnerUserID;
  params["state_dir"] = stateDir.string();
  params["workspace"] = workspace;
  // Sent without the session's lock, because the answer may take up to the initialize timeout. The
  // session can change meanwhile, hence the checks that follow.
  auto initialized =
      proc->request(group.withTimeout(config.timings.runtimeInitialize), "initialize", params);

  if (!initialized) {
    bool died = false;
    session_.update([&](SessionState& s) {
      // If the session no longer holds this process, a switch has stopped it on purpose: the
      // package is not to blame, and a second stop would only raise the epoch again.
      const bool mine = s.runtime == proc;
      const std::string& why = initialized.error().message();
      // A process that died on its own while starting may come from a damaged
      // package: the next start verifies it again instead of trusting the record.
      died = mine && (!proc->alive() || why == runtime::kRequestProcessEnded ||
                      why == runtime::kRequestWriteFailed);
      if (mine) stopCompanyRuntimeLocked(s);
    });
    if (died) runtime::companyPortableCache().invalidate(*root);
    return fail(initialized.error());
  }
  // The snapshot is older than the process, so the process is added to it. The last check then
  // also fails if the session has dropped it during initialization.
  snap.runtime = proc;
  snap.bound |= kBindRuntime;
  if (!session_.stillCurrent(snap)) {
    proc->close();
    return fail(kStartCancelled);
  }
  return proc;
}

bool RuntimeSupervisor::deliverRuntimeEvent(const std::string& nonce, const std::string& address,
                                            std::uint64_t epoch, const runtime::Message& message) {
  shell::Window* main = app_.mainWindow();
  bool finished = false;
  bool delivered = session_.update([&](SessionState& s) {
    // Only a changed epoch ends the delivery task. An event for another page or without a window
    // is dropped but still returns true, so the queue keeps draining; finished stays false and no
    // notification follows.
    if (epoch != s.epoch) return false;
    if (nonce != s.nonce || address != s.url || !main) return true;
    finished = message.event == "done";
    if (message.event == "done" && !message.artifacts.empty()) {
      // Paths are recorded before the page learns that the task is done. A malformed list adds
      // none, but the event is still sent.
      if (auto paths = absoluteArtifactPaths(message.artifacts)) {
        for (auto& path : *paths) s.artifacts.insert(std::move(path));
      }
    }
    std::string object;
    if (message.error.empty()) {
      object = runtimeEventObject(message);
    } else {
      // A copy is translated because the notifier below receives the original error.
      runtime::Message shown = message;
      shown.error = runtimeErrorText(message.error);
      object = runtimeEventObject(shown);
    }
    std::string origin = s.pageOrigin();
    app_.executeInMain(origin, pageEventScript(origin, nonce, object));
    return true;
  });
  // Told outside the session's lock: the notifier asks the session itself.
  if (finished) app_.notifier().taskDone(message.status, message.error);
  return delivered;
}

void RuntimeSupervisor::watchRuntimeIdentity(const Context& ctx,
                                             const std::weak_ptr<runtime::Process>& process,
                                             const std::string& nonce, const std::string& address,
                                             std::uint64_t epoch, std::int64_t expiresAt) {
  // The wait comes first, so a new process is checked one tick after its start.
  while (!ctx.waitFor(app_.config().timings.identityTick)) {
    if (!checkRuntimeIdentity(process, nonce, address, epoch, expiresAt)) return;
  }
}

bool RuntimeSupervisor::checkRuntimeIdentity(const std::weak_ptr<runtime::Process>& process,
                                             const std::string& nonce, const std::string& address,
                                             std::uint64_t epoch, std::int64_t expiresAt) {
  // Filled by hand with the values of the process's start, not read from the session, so that the
  // check compares then with now.
  SessionSnapshot snap;
  snap.bound = kBindPage | kBindEpoch | kBindRuntime;
  snap.nonce = nonce;
  snap.url = address;
  snap.epoch = epoch;
  snap.runtime = process.lock();
  // A process that ended is replaced by a new one with a watcher of its own.
  if (!snap.runtime) return false;
  bool watching = false;
  session_.ifCurrent(snap, [&](SessionState& s) {
    // Not null here: the check has just matched it with the locked pointer.
    if (!s.runtime->alive()) return;
    std::string state = s.client ? s.client->Status().State : "unpaired";
    // A missing client counts as unpaired. Expiry includes the exact second: with expiresAt 1000
    // the runtime is kept at 999 and stopped at 1000.
    if (state == "unpaired" || state == "disconnected" || nowUnix() >= expiresAt) {
      stopCompanyRuntimeLocked(s);
      return;
    }
    watching = true;
  });
  return watching;
}

}  // namespace kestrune::app
