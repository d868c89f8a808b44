/*
 * Decides from the environment's settings whether a connection goes through a proxy, and through
 * which one. The host is lower-cased once, then a missing proxy address, a loopback host or a
 * match in the bypass list each mean a direct connection. Only after these checks is the proxy
 * address parsed, so a malformed one does no harm to connections that would not use it.
 */
#include "net/proxy_settings.h"

#include "base/ascii.h"
#include "base/base64.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

namespace kestrune::net {

namespace ip = boost::asio::ip;

namespace {

using ascii::lower;
constexpr auto trim = ascii::trimBlank;

// The upper-case name wins, and a variable set to the empty string counts as unset, so the
// lower-case one is still consulted.
std::string envFirst(const char* upper, const char* lowerName) {
  if (const char* value = std::getenv(upper); value && *value) return value;
  if (const char* value = std::getenv(lowerName); value && *value) return value;
  return {};
}

// No value means the text is not an IP address, which callers take as a host name rather than an
// error.
std::optional<ip::address> parseAddress(const std::string& text) {
  boost::system::error_code ec;
  auto address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  // An IPv4 address written in its IPv6-mapped form is that IPv4 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
  return address;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto address = parseAddress(host);
  return address && address->is_loopback();
}

bool inRange(const ip::address& address, const std::string& cidr) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto range = ip::make_network_v4(cidr, ec);
    return !ec &&
           ip::network_v4(address.to_v4(), range.prefix_length()).canonical() == range.canonical();
  }
  auto range = ip::make_network_v6(cidr, ec);
  return !ec &&
         ip::network_v6(address.to_v6(), range.prefix_length()).canonical() == range.canonical();
}

// Expects host in lower case already, since only the list entries are lowered here. The first
// matching entry decides; malformed ones are passed over.
bool bypassed(std::string_view list, const std::string& host, std::string_view port) {
  const auto address = parseAddress(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    // The list moves on before the entry is examined, so each continue below still makes progress.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (address && inRange(*address, entry)) return true;
      continue;
    }
    std::string entryPort;
    // "[::1]:8080" splits into ::1 and 8080. Without brackets, exactly one colon marks a port;
    // more than one means a bare IPv6 address.
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (entry.empty() || (!entryPort.empty() && entryPort != port)) continue;
    // Addresses are compared by value, so different spellings of one IPv6 address match. They are
    // never tried as name suffixes.
    if (auto entryAddress = parseAddress(entry)) {
      if (address && *address == *entryAddress) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
    // itself.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return true;
      continue;
    }
    // The added dot keeps "example.com" from matching badexample.com.
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}


}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings s;
  s.httpProxy = envFirst("HTTP_PROXY", "http_proxy");
  s.httpsProxy = envFirst("HTTPS_PROXY", "https_proxy");
  s.noProxy = envFirst("NO_PROXY", "no_proxy");
  // Clears the value whichever spelling supplied it; the https proxy and the bypass list stay.
  if (std::getenv("REQUEST_METHOD")) s.httpProxy.clear();
  return s;
}

Result<std::optional<ProxyTarget>> proxyFor(const ProxySettings& settings,
                                            std::string_view hostText, std::string_view port,
                                            bool tls) {
  const std::string host = lower(hostText);
  std::string address = tls ? settings.httpsProxy : settings.httpProxy;
  if (address.empty() || isLoopbackHost(host) || bypassed(settings.noProxy, host, port))
    return std::optional<ProxyTarget>();
  // "proxy:3128" would otherwise be read as a URI with the scheme "proxy".
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->encoded_host_address().empty()) return fail("invalid proxy address");
  if (lower(parsed->scheme()) != "http")
    return fail("unsupported proxy scheme " + std::string(parsed->scheme()));
  ProxyTarget proxy;
  proxy.host = std::string(parsed->encoded_host_address());
  if (proxy.host.size() > 1 && proxy.host.front() == '[')
    proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  // user() and password() return the text with percent escapes decoded, so "a%40b" is encoded as
  // "a@b".
  if (parsed->has_userinfo())
    proxy.authorization = "Basic " + base64Encode(parsed->user() + ":" + parsed->password());
  return std::optional<ProxyTarget>(std::move(proxy));
}

}  // namespace kestrune::net
