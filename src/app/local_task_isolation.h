// Kernel isolation of local agent tasks: whether the next runtime process
// runs confined, preparing its sandbox, making an unconfined run visible and
// explaining refusals that came from the confinement.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "runtime/process.h"
#include "runtime/task_sandbox.h"

namespace kestrune::app {

// Values of the setting "localTaskIsolation".
inline constexpr const char* kIsolationOn = "on";
inline constexpr const char* kIsolationOff = "off";

// Shown by the device panel and the task console while local tasks run
// with the employee's full rights.
inline constexpr const char* kTasksNotIsolated =
    "本地任务未受系统隔离 / Local tasks are not isolated on this computer";
// A task failed on a path that the isolation refused.
inline constexpr const char* kIsolationRefused =
    "本地任务只能使用工作目录（及运行所需的系统位置），对其他位置的访问已被系统隔离拒绝";
// The sandbox could not be prepared although the kernel offers it.
inline constexpr const char* kIsolationFailed =
    "无法为本地任务准备系统隔离，本地运行时未启动；请检查工作目录后重试";

// True when the setting asks for isolation ("off" is the only other value;
// anything else, an empty value included, keeps isolation on).
bool isolationWanted(std::string_view setting);

// Whether a runtime started now with this setting would be confined.
bool localTasksIsolated(std::string_view setting);

// The status object for pages: {"isolated": false, "notice": ...} when
// tasks would run unconfined, nothing (an empty object) when they are confined.
json::object isolationStatus(std::string_view setting);

// A status result (JSON text) with "local_isolation" added when tasks run
// unconfined; unchanged otherwise, and whenever it is not a JSON object.
std::string addIsolationStatus(std::string statusJson, std::string_view setting);

// Prepares the sandbox of the next runtime process, or none when it runs
// unconfined (setting off, or no confinement on this computer); logs one
// line either way. Fails only when confinement is wanted and available but
// cannot be set up: the runtime then does not start.
Result<std::shared_ptr<runtime::TaskSandbox>> prepareLocalTaskSandbox(
    std::string_view setting, const runtime::SandboxPaths& paths);

// True when an error text of the runtime reads as a refused file access.
bool looksLikeRefusedAccess(std::string_view error);

// For a confined process: events whose error reads as a refused access are
// logged as a refusal of the isolation and carry kIsolationRefused before
// their own text.
runtime::EventHandler explainIsolationRefusals(runtime::EventHandler inner);

}  // namespace kestrune::app
