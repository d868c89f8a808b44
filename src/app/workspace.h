// The per-account local working directory of local agent tasks and the web
// workspace's "desktop:workspace:" actions: status, pair, choose, clear and
// disconnect, each answered by a reply script addressed to the page origin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::app {

class App;

struct WorkspaceEvent {
  std::string id;
  std::string action;
  std::string code;  // decoded pairing code of "pair"
};

// Parses a workspace event name against the current nonce; nullopt when it
// is not a valid workspace event.
std::optional<WorkspaceEvent> parseWorkspaceEvent(std::string_view name, std::string_view nonce);

class Workspace {
 public:
  explicit Workspace(App& app) : app_(app) {}

  // Returns at once; the action runs in a task of its own.
  void dispatchWorkspaceEvent(const std::string& name);

 private:
  App& app_;
};

}  // namespace kestrune::app
