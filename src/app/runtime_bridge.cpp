#include "app/runtime_bridge.h"

#include <array>

#include "app/app.h"
#include "app/event_bridge.h"
#include "base/url_text.h"
#include "runtime/message.h"

namespace kestrune::app {

namespace {

constexpr size_t kMaxRuntimeEventBytes = 2 * 1024 * 1024;

constexpr std::array<std::string_view, 12> kActions = {
    "status", "refresh_status", "start", "cancel", "steer", "steer_remove",
    "hitl_resume", "reveal", "preview_image", "upload_artifact", "import_attachment", "reconcile"};

bool digitsId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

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

void RuntimeBridge::dispatchRuntimeEvent(const std::string&) {
  // Local tasks are answered once runtime supervision is wired in.
}

}  // namespace kestrune::app
