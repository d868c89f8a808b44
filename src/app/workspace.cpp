#include "app/workspace.h"

#include "app/app.h"
#include "app/event_bridge.h"
#include "base/url_text.h"

namespace kestrune::app {

namespace {

constexpr size_t kMaxWorkspaceEventBytes = 512;
constexpr size_t kMaxPairingCodeBytes = 128;
constexpr std::string_view kPairingCodePrefix = "kestrune-pair.";

}  // namespace

std::optional<WorkspaceEvent> parseWorkspaceEvent(std::string_view name, std::string_view nonce) {
  if (nonce.empty() || name.size() > kMaxWorkspaceEventBytes || !name.starts_with(kWorkspacePrefix))
    return std::nullopt;
  std::string_view rest = name.substr(kWorkspacePrefix.size());
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    size_t colon = rest.find(':');
    if (i < 3) {
      if (colon == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    } else {
      if (colon != std::string_view::npos) return std::nullopt;
      fields[i] = rest;
    }
  }
  if (fields[0] != nonce) return std::nullopt;
  std::string_view id = fields[1];
  if (id.empty() || id.size() > 32) return std::nullopt;
  for (char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  WorkspaceEvent event{std::string(id), std::string(fields[2]), {}};
  if (event.action == "pair") {
    auto code = queryUnescape(fields[3]);
    if (!code || !code->starts_with(kPairingCodePrefix) || code->size() > kMaxPairingCodeBytes)
      return std::nullopt;
    event.code = std::move(*code);
    return event;
  }
  if (event.action == "choose" || event.action == "clear" || event.action == "status" ||
      event.action == "disconnect") {
    if (!fields[3].empty()) return std::nullopt;
    return event;
  }
  return std::nullopt;
}

void Workspace::dispatchWorkspaceEvent(const std::string&) {
  // Workspace actions are answered once the workspace records are wired in.
}

}  // namespace kestrune::app
