/*
 * Answers the runtime calls that the page sends as event names. dispatchRuntimeEvent checks and
 * splits the name against the session's nonce, then spawns a task that runs performRuntimeAction
 * and posts the reply back as a script. Some actions are handled here or by the artifact helpers;
 * the rest go to the runtime process through forward. The session may change while a task works,
 * so replies are tied to a SessionSnapshot and dropped or refused once it is no longer current.
 */
#include "app/runtime_bridge.h"

#include <array>
#include <chrono>

#include "app/app.h"
#include "app/company_session.h"
#include "app/event_bridge.h"
#include "app/local_task_isolation.h"
#include "app/runtime_bridge_artifacts.h"
#include "app/runtime_supervisor.h"
#include "base/json.h"
#include "base/url_text.h"
#include "runtime/message.h"
#include "runtime/portable.h"
#include "runtime/process.h"
#include "runtime/tool_check.h"

namespace kestrune::app {

namespace {

constexpr size_t kMaxRuntimeEventBytes = 2 * 1024 * 1024;
constexpr int kToolCheckWorkers = 4;

// Doubles as the filter for page input: parseRuntimeEvent drops other names, so an event can reach
// the final forward in performRuntimeAction only with an action from this list.
constexpr std::array<std::string_view, 12> kActions = {"status",
                                                       "refresh_status",
                                                       "start",
                                                       "cancel",
                                                       "steer",
                                                       "steer_remove",
                                                       "hitl_resume",
                                                       "reveal",
                                                       "preview_image",
                                                       "upload_artifact",
                                                       "import_attachment",
                                                       "reconcile"};

bool digitsId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Replies of these actions carry work that belongs to one runtime epoch.
bool epochBound(std::string_view action) {
  return action == "preview_image" || action == "upload_artifact" || action == "import_attachment";
}

RuntimeOutcome failed(std::string text) { return {{}, Error(std::move(text))}; }

// {"path", "sha256"} of a reveal or preview payload; nullopt when a present
// member is not a string.
struct FileRef {
  std::string path, sha256;
};
std::optional<FileRef> fileRef(const std::string& payload) {
  auto parsed = parseJson(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  FileRef ref;
  for (auto [key, slot] : {std::pair{"path", &ref.path}, std::pair{"sha256", &ref.sha256}}) {
    const json::value* v = findField(parsed->get_object(), key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *slot = std::string(v->get_string());
  }
  return ref;
}

// The origin is compared inside the page as well, because the window may have navigated before the
// script runs. reply is inserted as a bare expression and must already be valid JSON; only the two
// strings are quoted here.
std::string replyScript(const std::string& origin, const std::string& nonce,
                        std::string_view reply) {
  std::string script =
      "(function(origin,nonce,result){if(location.origin===origin)window.__kestruneRuntimeReply?."
      "(nonce,result);})(";
  script += jsonQuote(origin, true);
  script += ',';
  script += jsonQuote(nonce, true);
  script += ',';
  script += reply;
  script += ')';
  return script;
}

}  // namespace

// Expects the prefix, then nonce:id:action:payload with the payload percent-encoded. For nonce N,
// "N:7:status:%7B%7D" after the prefix gives id "7", action "status" and payload "{}". Only three
// colons are split off, so later ones stay in the payload. An empty nonce is refused up front, or
// an event with an empty first part would match a session that has none yet.
std::optional<RuntimeEvent> parseRuntimeEvent(std::string_view name, std::string_view nonce) {
  if (nonce.empty() || name.size() > kMaxRuntimeEventBytes || !name.starts_with(kRuntimePrefix))
    return std::nullopt;
  std::string_view rest = name.substr(kRuntimePrefix.size());
  std::string_view parts[3];
  for (auto& part : parts) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    part = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  if (parts[0] != nonce || !digitsId(parts[1])) return std::nullopt;
  bool known = false;
  for (auto action : kActions) known = known || action == parts[2];
  if (!known) return std::nullopt;
  auto payload = queryUnescape(rest);
  if (!payload || payload->empty() || payload->front() != '{') return std::nullopt;
  if (!runtime::validateJson(*payload)) return std::nullopt;
  return RuntimeEvent{std::string(parts[1]), std::string(parts[2]), std::move(*payload)};
}

// Writes id and result in every reply, and error only on failure: a failed call 7 without a result
// gives {"error":"...","id":"7","result":null}. A result that isn't JSON becomes null without an
// error being added.
std::string runtimeReplyObject(std::string_view id, const RuntimeOutcome& outcome) {
  std::string reply = "{";
  if (outcome.error) {
    reply += "\"error\":";
    reply += jsonQuote(runtimeErrorText(outcome.error->message()), true);
    reply += ',';
  }
  reply += "\"id\":";
  reply += jsonQuote(id, true);
  reply += ",\"result\":";
  // Results come from the runtime unread: compact them, and make sure what
  // lands in a page script is JSON.
  if (outcome.result.empty() || !runtime::validateJson(outcome.result))
    reply += "null";
  else
    reply += runtime::compactJson(outcome.result, true);
  reply += '}';
  return reply;
}

// Runs the action in a task so that the page's event returns without waiting for the runtime. The
// snapshot is taken first and serves both as the identity the action runs under and as the
// condition for the reply: after a change of session the reply is dropped silently.
void RuntimeBridge::dispatchRuntimeEvent(const std::string& name) {
  SessionSnapshot snap = session_.snapshot(kBindPage);
  auto event = parseRuntimeEvent(name, snap.nonce);
  if (!event || snap.url.empty()) return;
  // Replies of work that belongs to one runtime epoch go only to that epoch.
  if (epochBound(event->action)) snap.bound |= kBindEpoch;
  app_.tasks().spawn([this, event = std::move(*event), snap](const Context&) {
    RuntimeOutcome outcome =
        performRuntimeAction(snap.nonce, snap.url, event.action, event.payload);
    std::string reply = runtimeReplyObject(event.id, outcome);
    session_.ifCurrent(snap, [&](SessionState& s) {
      std::string origin = s.pageOrigin();
      app_.executeInMain(origin, replyScript(origin, snap.nonce, reply));
    });
  });
}

// Policy comes first, so its refusal doesn't depend on the session. The nonce and address are then
// compared with the session again, because it may have changed between the event and this task.
RuntimeOutcome RuntimeBridge::performRuntimeAction(const std::string& nonce,
                                                   const std::string& address,
                                                   const std::string& action,
                                                   const std::string& payload) {
  if (!app_.policy().localTasksAllowed()) return failed(kLocalTasksDisabled);
  if (app_.policy().isolationRequired() &&
      !(app_.config().canIsolateLocalTasks && app_.config().canIsolateLocalTasks()))
    return failed(kIsolationUnavailable);
  if (SessionSnapshot now = session_.snapshot(); nonce != now.nonce || address != now.url)
    return failed(kAccountSwitched);
  if (action == "refresh_status") return withIsolationStatus(refreshStatus());
  if (action == "upload_artifact" || action == "import_attachment")
    return transferRuntimeFile(app_, nonce, address, action, payload);
  if (action == "preview_image") return previewImage(nonce, address, payload);
  if (action == "reveal") return reveal(nonce, address, payload);
  if (action == "status") {
    auto parsed = parseJson(payload);
    const json::value* verify =
        parsed && parsed->is_object() ? findField(parsed->get_object(), "verify_tools") : nullptr;
    // Only a JSON true asks for the tool check; when the check fails, its error is the answer and
    // the runtime isn't asked.
    if (verify && verify->is_bool() && verify->get_bool()) {
      if (auto checked = verifyTools(); checked.error) return checked;
    }
    return withIsolationStatus(forward(nonce, address, action, action, payload));
  }
  return forward(nonce, address, action, action, payload);
}

// action goes to the supervisor and method to the process; the two callers here pass the same name
// for both. The time limit starts after ensureRuntimeProcess has returned, so it covers the
// request alone.
RuntimeOutcome RuntimeBridge::forward(const std::string& nonce, const std::string& address,
                                      const std::string& action, const std::string& method,
                                      const std::string& payload) {
  auto process = app_.runtimeSupervisor().ensureRuntimeProcess(nonce, address, action,
                                                               app_.config().runtimePackage);
  if (!process) return failed(process.error().message());
  Context limit = app_.tasks().context().withTimeout(app_.config().timings.runtimeRequest);
  auto result = (*process)->requestRaw(limit, method, payload);
  if (!result) return failed(result.error().message());
  return {std::move(*result), std::nullopt};
}

// The task console shows when local tasks run unconfined: the status result
// then carries "local_isolation" beside what the runtime answered.
RuntimeOutcome RuntimeBridge::withIsolationStatus(RuntimeOutcome outcome) {
  if (outcome.error) return outcome;
  outcome.result =
      addIsolationStatus(std::move(outcome.result), app_.store().get().localTaskIsolation);
  return outcome;
}

// Uses the process the session already holds and never starts one. Without a live process it
// reports success with an empty task list.
RuntimeOutcome RuntimeBridge::refreshStatus() {
  std::shared_ptr<runtime::Process> process = session_.snapshot().runtime;
  if (!process || !process->alive()) return {R"({"active_tasks":[]})", std::nullopt};
  Context limit = app_.tasks().context().withTimeout(app_.config().timings.runtimeRefresh);
  auto result = process->requestRaw(limit, "status", "{}");
  if (!result) return failed(result.error().message());
  return {std::move(*result), std::nullopt};
}

RuntimeOutcome RuntimeBridge::verifyTools() {
  auto root = app_.config().runtimePackage();
  if (!root) return failed(root.error().message());
  // A failed check also drops the root from the cache, so that a later lookup doesn't rely on a
  // package just found bad.
  if (auto checked = runtime::validateCompanyRuntimeWorkers(*root, kToolCheckWorkers); !checked) {
    runtime::companyPortableCache().invalidate(*root);
    return failed(checked.error().message());
  }
  return {};
}

// The snapshot is taken before the file is read and tested after it, so an image from a workspace,
// grant or epoch that changed meanwhile isn't returned.
RuntimeOutcome RuntimeBridge::previewImage(const std::string& nonce, const std::string& address,
                                           const std::string& payload) {
  auto ref = fileRef(payload);
  if (!ref) return failed(kPreviewInvalid);
  SessionSnapshot snap = session_.snapshot(kBindPath | kBindEpoch | kBindGranted);
  if (!snap.grant) return failed(kGrantRequired);
  auto preview = previewRuntimeArtifact(snap.workspacePath, ref->path, ref->sha256);
  // Bound to the page connection the event was read with.
  snap.nonce = nonce;
  snap.url = address;
  snap.bound |= kBindPage;
  // Staleness is tested before the preview's own error, so a switch during the read is reported as
  // a cancellation, not as a file error.
  if (!session_.stillCurrent(snap)) return failed(kPreviewCancelled);
  if (!preview) return failed(preview.error().message());
  json::object result;
  result["data_url"] = *preview->dataURL;
  result["width"] = preview->width;
  result["height"] = preview->height;
  return {toJson(result), std::nullopt};
}

RuntimeOutcome RuntimeBridge::reveal(const std::string& nonce, const std::string& address,
                                     const std::string& payload) {
  FileRef ref = fileRef(payload).value_or(FileRef{});
  bool granted = false, reported = false;
  SessionSnapshot snap = session_.snapshot(kBindPath);
  // Both flags are read together under the snapshot's condition. If the session has moved on, the
  // callback doesn't run, granted stays false and the page gets kGrantRequired.
  session_.ifCurrent(snap, [&](SessionState& s) {
    granted = s.grant != nullptr;
    reported = s.artifacts.contains(ref.path);
  });
  if (!granted) return failed(kGrantRequired);
  auto checked = checkRuntimeArtifact(snap.workspacePath, ref.path, ref.sha256, reported);
  if (!checked) return failed(checked.error().message());
  snap.nonce = nonce;
  snap.url = address;
  snap.bound |= kBindPage;
  // The file check takes time, so the session is compared again just before anything opens on the
  // desktop.
  if (!session_.stillCurrent(snap)) return failed(kRevealCancelled);
  // The file manager answers over the session bus (or its opener exits);
  // that wait must not hold the company lock.
  if (auto shown = app_.config().revealFile(*checked); !shown)
    return failed(shown.error().message());
  return {};
}

}  // namespace kestrune::app
