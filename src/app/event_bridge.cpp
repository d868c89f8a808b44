#include "app/event_bridge.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "app/app.h"
#include "app/login_flow.h"
#include "app/runtime_bridge.h"
#include "app/workspace.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/origin.h"
#include "base/url_text.h"

namespace kestrune::app {

namespace {

constexpr auto trimSpace = ascii::trim;

// Browsers escape what a URL cannot hold (spaces, non-ASCII bytes) before
// they parse it; the strict parser needs the same.
std::string escapeUnsafe(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool safe = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                c != '`' && c != '{' && c != '|' && c != '}';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What a host may hold once its escapes are decoded: no character that
// ends or splits an authority, and none a browser refuses in a host.
// Letters beyond ASCII stay: the opener spells them as an international
// name.
bool hostCharacterAllowed(unsigned char c) {
  if (origin::forbiddenInHost(c)) return false;
  // Beyond the browser's refusals: characters that an opener would quote or
  // read as markup.
  return c != '"' && c != '`' && c != '{' && c != '}';
}

// The authority of a hierarchical address as written: after "scheme://", up
// to the path, query or fragment. Read here and not from the parser, which
// takes "host:port" with a port that is not a number as a host and a path.
std::string_view authorityOf(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = text.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Empty, or decimal digits naming a port (0 to 65535).
bool portAllowed(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
    if (authority.empty()) return true;
    if (authority.front() != ':') return false;
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority.remove_prefix(colon);
  } else {
    return true;
  }
  std::string_view port = authority.substr(1);
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

Result<std::string> validateOpenURL(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text.find('\0') != std::string_view::npos) return fail(kURLNotAllowed);
  std::string escaped = escapeUnsafe(text);
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return fail(kURLNotAllowed);
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool ok = false;
  if (scheme == "http" || scheme == "https") {
    ok = url.has_authority() && !url.encoded_host().empty() && portAllowed(authorityOf(escaped));
    if (ok && url.host_type() == boost::urls::host_type::name) {
      // Escaping made "exa mple.com" parse; decoded, it is no host at all.
      for (unsigned char c : std::string(url.host())) ok = ok && hostCharacterAllowed(c);
    }
  } else if (scheme == "mailto") {
    std::string path(url.encoded_path());
    std::erase(path, '/');
    ok = !path.empty();
  }
  if (!ok) return fail(kURLNotAllowed);
  url.set_scheme(scheme);
  return std::string(url.buffer());
}

std::optional<std::string> parseOpenURLEvent(std::string_view name) {
  if (!name.starts_with(kOpenURLPrefix)) return std::nullopt;
  auto decoded = queryUnescape(name.substr(kOpenURLPrefix.size()));
  if (!decoded || !validateOpenURL(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<shell::Rgba> parseWindowBackgroundEvent(std::string_view name) {
  if (!name.starts_with(kBackgroundPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kBackgroundPrefix.size());
  int values[3];
  for (int i = 0; i < 3; ++i) {
    size_t colon = rest.find(':');
    std::string_view part = i < 2 ? rest.substr(0, colon) : rest;
    if ((i < 2 && colon == std::string_view::npos) || part.empty() || part.size() > 3)
      return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), values[i]);
    if (values[i] > 255) return std::nullopt;
    if (i < 2) rest = rest.substr(colon + 1);
  }
  return shell::Rgba{static_cast<std::uint8_t>(values[0]), static_cast<std::uint8_t>(values[1]),
                     static_cast<std::uint8_t>(values[2]), 255};
}

std::optional<std::string> parseLocaleEvent(std::string_view name) {
  if (!name.starts_with(kLocalePrefix)) return std::nullopt;
  std::string_view locale = name.substr(kLocalePrefix.size());
  if (locale != "zh" && locale != "en") return std::nullopt;
  return std::string(locale);
}

void EventBridge::attach(shell::Application& application) {
  application.addEventListener(
      app_.guarded([this](const shell::CustomEvent& e) { onOpenURLEvent(e); }));
  application.addEventListener(
      app_.guarded([this](const shell::CustomEvent& e) { onConnectionEvent(e); }));
}

void EventBridge::onOpenURLEvent(const shell::CustomEvent& event) {
  auto address = parseOpenURLEvent(event.name);
  if (!address) return;
  switch (openLimit_.take(event.sender, OpenLimit::Clock::now())) {
    case OpenLimit::Verdict::open:
      break;
    case OpenLimit::Verdict::dropLogged:
      logLine("open external url: window " + (event.sender.empty() ? "-" : event.sender) +
              " asks to open addresses too often; dropped until it slows down");
      return;
    case OpenLimit::Verdict::drop:
      return;
  }
  if (auto r = OpenExternal(*address); !r) logError("open external url", r.error());
}

void EventBridge::onConnectionEvent(const shell::CustomEvent& event) {
  shell::Window* main = app_.mainWindow();
  if (!main || event.sender != main->name()) return;
  const std::string& name = event.name;
  if (auto colour = parseWindowBackgroundEvent(name)) {
    main->setBackground(*colour);
    return;
  }
  if (name.starts_with(kLocalePrefix)) {
    if (auto locale = parseLocaleEvent(name)) {
      if (auto r = app_.SaveLoginLocale(*locale); r.error)
        logError("save interface language", *r.error);
    }
    return;
  }
  if (name.starts_with(kRuntimePrefix)) {
    app_.runtimeBridge().dispatchRuntimeEvent(name);
    return;
  }
  if (name.starts_with(kWorkspacePrefix)) {
    app_.workspace().dispatchWorkspaceEvent(name);
    return;
  }
  if (name.starts_with(kLoginCompletePrefix)) {
    app_.login().onLoginComplete(name);
    return;
  }
  if (name == kLoginResumed) {
    app_.login().onLoginResumed();
    return;
  }
  if (name == kShowLogin) app_.login().showLogin(true);
}

Result<void> EventBridge::OpenExternal(const std::string& url) {
  auto valid = validateOpenURL(url);
  if (!valid) return fail(valid.error());
  shell::Application* application = app_.application();
  if (!application) return fail(kApplicationNotReady);
  return application->openExternal(*valid);
}

}  // namespace kestrune::app
