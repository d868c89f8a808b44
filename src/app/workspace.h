// The per-account local working directory of local agent tasks and the web
// workspace's "desktop:workspace:" actions: status, pair, choose, clear and
// disconnect, each answered by a reply script addressed to the page origin.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::files {
struct Grant;
}

namespace kestrune::app {

class App;
class CompanySession;
struct SessionState;

// Answer codes of workspace actions.
inline constexpr const char* kWorkspaceBusy = "busy";
inline constexpr const char* kSessionChanged = "session_changed";
inline constexpr const char* kConnectionFailed = "connection_failed";
inline constexpr const char* kDeviceOffline = "device_offline";
inline constexpr const char* kRuntimeAuthorizationRequired = "runtime_authorization_required";

// Titles of the folder dialog of "choose".
inline constexpr const char* kChooseWorkspaceTitleEn =
    "Authorize local tasks · Terminal uses your OS account permissions (not sandboxed)";
inline constexpr const char* kChooseWorkspaceTitleZh =
    "授权本地任务 · 终端使用当前系统用户权限（工作目录非沙箱）";

struct WorkspaceEvent {
  std::string id;
  std::string action;
  std::string code;  // decoded pairing code of "pair"
};

// Parses a workspace event name against the current nonce; nullopt when it
// is not a valid workspace event.
std::optional<WorkspaceEvent> parseWorkspaceEvent(std::string_view name, std::string_view nonce);

// What a workspace answer reports as "state".
struct WorkspaceState {
  std::string State;
  std::string DeviceID;
  std::int64_t Owner = 0;
  std::string Path;
  std::shared_ptr<const files::Grant> Grant;
  std::string Error;
};
// {"state","device_id","owner_user_id","path","grant" (object or null),"error" (left out when
// empty)}
json::object workspaceStateToJson(const WorkspaceState& state);

// The reply script for the page: calls __kestruneWorkspaceReply only when the
// page is on origin.
std::string workspaceReplyScript(std::string_view origin, std::string_view nonce,
                                 const json::object& answer);

class Workspace {
 public:
  Workspace(App& app, CompanySession& session) : app_(app), session_(session) {}

  // Returns at once; the action runs in a task of its own.
  void dispatchWorkspaceEvent(const std::string& name);

  // Runs one action for the page connection (nonce) and server (root) that
  // the event was read with; the answer's error code, empty on success.
  std::string performWorkspaceAction(const Context& ctx, const std::string& nonce,
                                     const std::string& root, const std::string& action,
                                     const std::string& code);

  // The state a reply reports; runs under the session's lock.
  static WorkspaceState workspaceStateLocked(const SessionState& state);

  // An action is running (tests, diagnostics).
  bool busy() const;

 private:
  void handle(const Context& ctx, const WorkspaceEvent& event, const std::string& nonce,
              const std::string& root);
  std::string reconnect(const Context& ctx, const std::string& nonce, const std::string& root,
                        const std::string& action, const std::string& code);
  std::string changeDirectory(const Context& ctx, const std::string& nonce, const std::string& root,
                              const std::string& action);

  App& app_;
  CompanySession& session_;
  std::atomic<bool> busy_{false};  // one action at a time
};

}  // namespace kestrune::app
