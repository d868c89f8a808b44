/*
 * Decides from a setting and the platform's confinement support whether the local runtime runs
 * confined, and turns that decision into a sandbox, a notice for pages and a clearer error text.
 * The setting is tested before the platform, so "off" answers without probing the kernel. No
 * result is kept between calls: each one judges the setting it is given.
 */
#include "app/local_task_isolation.h"

#include "base/log.h"
#include "platform/confinement.h"

namespace kestrune::app {

bool isolationWanted(std::string_view setting) { return setting != kIsolationOff; }

bool localTasksIsolated(std::string_view setting) {
  return isolationWanted(setting) && platform::confinementSupport().available;
}

json::object isolationStatus(std::string_view setting) {
  json::object o;
  if (localTasksIsolated(setting)) return o;
  o["isolated"] = false;
  o["notice"] = kTasksNotIsolated;
  return o;
}

std::string addIsolationStatus(std::string statusJson, std::string_view setting) {
  json::object isolation = isolationStatus(setting);
  if (isolation.empty()) return statusJson;
  auto parsed = parseJson(statusJson);
  // Text that does not parse, or parses to something like an array, goes back as it came, so the
  // notice cannot cost the caller its answer.
  if (!parsed || !parsed->is_object()) return statusJson;
  parsed->get_object()["local_isolation"] = std::move(isolation);
  return toJson(*parsed);
}

Result<std::shared_ptr<runtime::TaskSandbox>> prepareLocalTaskSandbox(
    std::string_view setting, const runtime::SandboxPaths& paths) {
  if (!isolationWanted(setting)) {
    logLine("local task isolation: off in the settings; the local runtime runs unconfined");
    // A null pointer in a successful result tells the caller to run unconfined; an error means do
    // not start.
    return std::shared_ptr<runtime::TaskSandbox>();
  }
  auto support = platform::confinementSupport();
  if (!support.available) {
    logLine("local task isolation: not available (" + support.reason +
            "); the local runtime runs unconfined");
    return std::shared_ptr<runtime::TaskSandbox>();
  }
  auto sandbox = runtime::TaskSandbox::prepare(paths);
  if (!sandbox) return fail(sandbox.error().wrap("prepare local task isolation"));
  logLine("local task isolation: Landlock ABI " + std::to_string(support.abi) +
          "; the local runtime may use only its workspace, state, cache and " +
          (*sandbox)->tempDir().string());
  return sandbox;
}

// The search is case-sensitive: "open: Permission denied" matches, "permission denied" does not.
bool looksLikeRefusedAccess(std::string_view error) {
  for (std::string_view sign : {"PermissionError", "Permission denied", "[Errno 13]"})
    if (error.find(sign) != std::string_view::npos) return true;
  return false;
}

runtime::EventHandler explainIsolationRefusals(runtime::EventHandler inner) {
  return [inner = std::move(inner)](const runtime::Message& message) {
    if (!inner) return;
    if (message.error.empty() || !looksLikeRefusedAccess(message.error)) return inner(message);
    logLine("local task isolation refused a file access of the local runtime: " + message.error);
    // The incoming message is const, so the explanation goes into a copy.
    runtime::Message shown = message;
    shown.error = std::string(kIsolationRefused) + "（" + message.error + "）";
    inner(shown);
  };
}

}  // namespace kestrune::app
