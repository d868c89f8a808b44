#include "shell_qt/loopback_rule.h"

#include <cstdlib>

#include "shell_qt/web_origin.h"

namespace kestrune::shell_qt {

namespace {

// The host of an origin "scheme://host[:port]" as webOrigin writes it.
std::string_view hostOf(std::string_view origin) {
  size_t start = origin.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = origin.substr(start + 3);
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

bool loopbackIpv4(std::string_view host) {
  // webOrigin writes IPv4 in dotted decimal: only the first number matters.
  size_t dot = host.find('.');
  if (dot == std::string_view::npos) return false;
  for (char c : host)
    if (c != '.' && (c < '0' || c > '9')) return false;
  std::string_view first = host.substr(0, dot);
  return first == "127" || first == "0";
}

bool loopbackIpv6(std::string_view host) {
  // As webOrigin writes it: compressed, lower case, in brackets.
  if (host == "[::1]" || host == "[::]") return true;
  // IPv4-mapped: "[::ffff:7f00:1]" and the like, or "[::ffff:0:0]" ...
  constexpr std::string_view kMapped = "[::ffff:";
  if (!host.starts_with(kMapped)) return false;
  std::string_view rest = host.substr(kMapped.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return rest == "0]";  // ::ffff:0.0.0.0 is "[::ffff:0:0]"
  std::string_view high = rest.substr(0, colon);
  if (high.empty() || high.size() > 4) return false;
  unsigned value = static_cast<unsigned>(std::strtoul(std::string(high).c_str(), nullptr, 16));
  unsigned firstByte = value >> 8;
  return firstByte == 127 || firstByte == 0;
}

bool loopbackName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost");
}

bool isWebScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

}  // namespace

bool isLoopbackAddress(std::string_view url) {
  std::string origin = webOrigin(url);
  std::string_view host = hostOf(origin);
  if (host.empty()) return false;
  if (host.front() == '[') return loopbackIpv6(host);
  return loopbackIpv4(host) || loopbackName(host);
}

std::string webSocketAsHttpOrigin(std::string_view url) {
  std::string origin = webOrigin(url);
  if (origin.starts_with("ws://")) return webOrigin("http://" + origin.substr(5));
  if (origin.starts_with("wss://")) return webOrigin("https://" + origin.substr(6));
  return origin;
}

bool requestAllowed(std::string_view url,
                    const std::function<bool(const std::string& origin)>& reachable) {
  // The engine hands over canonical addresses; a web address whose host
  // cannot even be named here is not let through on a guess.
  if (webOrigin(url).empty() && isWebScheme(url)) return false;
  if (!isLoopbackAddress(url)) return true;
  std::string origin = webSocketAsHttpOrigin(url);
  return !origin.empty() && reachable && reachable(origin);
}

}  // namespace kestrune::shell_qt
