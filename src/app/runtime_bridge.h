// The web workspace's local-task actions: "desktop:runtime:" events parsed,
// carried out (mostly as requests to the runtime process) and answered by a
// reply script addressed to the page origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::app {

class App;

struct RuntimeEvent {
  std::string id;
  std::string action;
  std::string payload;  // decoded JSON text, starts with "{"
};

// Parses a runtime event name against the current nonce; nullopt when it is
// not a valid runtime event.
std::optional<RuntimeEvent> parseRuntimeEvent(std::string_view name, std::string_view nonce);

class RuntimeBridge {
 public:
  explicit RuntimeBridge(App& app) : app_(app) {}

  // Returns at once; the action runs in a task of its own.
  void dispatchRuntimeEvent(const std::string& name);

  // The action's result (JSON null for none) and its error.
  struct Outcome {
    json::value result;
    std::optional<Error> error;
  };
  Outcome performRuntimeAction(const std::string& nonce, const std::string& address,
                               const std::string& action, const std::string& payload);

 private:
  App& app_;
};

}  // namespace kestrune::app
