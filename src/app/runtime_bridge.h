// The web workspace's local-task actions: "desktop:runtime:" events parsed,
// carried out (mostly as requests to the runtime process) and answered by a
// reply script addressed to the page origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::app {

class App;
class CompanySession;

// Messages of the runtime bridge.
inline constexpr const char* kPreviewInvalid = "图片预览请求无效";
inline constexpr const char* kGrantRequired = "请先授权当前账号的本地工作目录";
inline constexpr const char* kPreviewCancelled = "账号或工作目录已切换，图片预览已取消";
inline constexpr const char* kRevealCancelled = "账号或工作目录已切换，请重新打开当前账号文件";

struct RuntimeEvent {
  std::string id;
  std::string action;
  std::string payload;  // decoded JSON text, starts with "{"
};

// Parses a runtime event name against the current nonce; nullopt when it is
// not a valid runtime event.
std::optional<RuntimeEvent> parseRuntimeEvent(std::string_view name, std::string_view nonce);

// What an action returned: its result as JSON text (empty for none) and its
// error, which does not rule out a result.
struct RuntimeOutcome {
  std::string result;
  std::optional<Error> error;
};

// The reply object of a request: "error" (the employee's text, only on
// failure), "id" and "result", compact and safe inside a page script.
std::string runtimeReplyObject(std::string_view id, const RuntimeOutcome& outcome);

class RuntimeBridge {
 public:
  RuntimeBridge(App& app, CompanySession& session) : app_(app), session_(session) {}

  // Returns at once; the action runs in a task of its own.
  void dispatchRuntimeEvent(const std::string& name);

  RuntimeOutcome performRuntimeAction(const std::string& nonce, const std::string& address,
                                      const std::string& action, const std::string& payload);

 private:
  RuntimeOutcome forward(const std::string& nonce, const std::string& address,
                         const std::string& action, const std::string& method,
                         const std::string& payload);
  RuntimeOutcome refreshStatus();
  RuntimeOutcome withIsolationStatus(RuntimeOutcome outcome);
  RuntimeOutcome verifyTools();
  RuntimeOutcome previewImage(const std::string& nonce, const std::string& address,
                              const std::string& payload);
  RuntimeOutcome reveal(const std::string& nonce, const std::string& address,
                        const std::string& payload);

  App& app_;
  CompanySession& session_;
};

}  // namespace kestrune::app
