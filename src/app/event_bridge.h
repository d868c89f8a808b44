// The two listeners that see every custom event any page emits, and the
// routing of the "desktop:" events they handle: external links, the window
// background that follows the page's theme, the interface language, the
// workspace and runtime bridges and the sign-in events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/open_limit.h"
#include "base/error.h"
#include "shell/shell.h"

namespace kestrune::app {

class App;

inline constexpr std::string_view kOpenURLPrefix = "desktop:open-url:";
inline constexpr std::string_view kBackgroundPrefix = "desktop:background:";
inline constexpr std::string_view kLocalePrefix = "desktop:locale:";
inline constexpr std::string_view kRuntimePrefix = "desktop:runtime:";
inline constexpr std::string_view kWorkspacePrefix = "desktop:workspace:";
inline constexpr std::string_view kLoginCompletePrefix = "desktop:login-complete:";
inline constexpr std::string_view kLoginResumed = "desktop:login-resumed";
inline constexpr std::string_view kShowLogin = "desktop:show-login";
inline constexpr const char* kURLNotAllowed = "url is not allowed";
inline constexpr const char* kApplicationNotReady = "application is not ready";

// The address of an open-url event (decoded as a query component, so a raw
// "+" reads as a space), when it passes validateOpenURL. The decoded text is
// returned, not the normalised form.
std::optional<std::string> parseOpenURLEvent(std::string_view name);

// http and https with a host, mailto with a recipient; the address as the
// URL parser writes it back, or "url is not allowed".
Result<std::string> validateOpenURL(std::string_view text);

// "desktop:background:R:G:B" with three decimal numbers 0..255; alpha 255.
std::optional<shell::Rgba> parseWindowBackgroundEvent(std::string_view name);

// "zh" or "en" of a "desktop:locale:" event; nullopt for anything else.
std::optional<std::string> parseLocaleEvent(std::string_view name);

class EventBridge {
 public:
  explicit EventBridge(App& app) : app_(app) {}

  // Adds the open-url listener, then the connection listener, to the
  // application's all-event listeners.
  void attach(shell::Application& application);

  // The open-url listener: every sender, each window within OpenLimit.
  void onOpenURLEvent(const shell::CustomEvent& event);
  // The connection listener: events of the main window only.
  void onConnectionEvent(const shell::CustomEvent& event);

  // Opens an address with the system's default handler (service operation).
  Result<void> OpenExternal(const std::string& url);

 private:
  App& app_;
  OpenLimit openLimit_;
};

}  // namespace kestrune::app
