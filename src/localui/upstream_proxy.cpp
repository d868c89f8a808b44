/*
 * Decides whether a connection to a root goes out directly or through an http proxy.
 * fromEnvironment gathers the three settings as plain strings, and proxyFor later picks one by the
 * root's scheme, drops it for loopback and excluded hosts, and parses what remains into host, port
 * and ready-made credentials. IP addresses are compared as 16 bytes rather than as text, so
 * different spellings of one address still match. Apart from reading the environment, the
 * functions depend on their arguments alone.
 */
#include "localui/upstream_proxy.h"

#include <arpa/inet.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>

namespace kestrune::localui {

namespace urls = boost::urls;

namespace {

// A variable that is set but empty counts as unset, so an empty upper-case one falls through to
// the lower-case one.
std::string env(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing for a name.
std::optional<std::array<unsigned char, 16>> parseIp(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost") return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->data(), mapped, 12) == 0) return (*ip)[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->data(), one, 16) == 0;
}

bool inCidr(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  bool v4 = cidr.find(':') == std::string::npos;
  if (v4) bits += 96;
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are compared from the most significant down: i = 9 is byte 1, bit 6.
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != (((*net)[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Entries are tried in order and the first match wins; one that cannot be read is skipped without
// spoiling the rest of the list.
bool noProxyMatches(std::string_view list, const Root& root) {
  const std::string host = lower(root.host);
  const auto ip = parseIp(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inCidr(*ip, entry)) return true;
      continue;
    }
    // Stays empty when the entry names no port, and the entry then applies to every port.
    std::string port;
    // "host:port", "[v6]:port" or a bare v6 address
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!port.empty() && port != root.port) continue;
    // An address entry matches by equality only and never reaches the suffix rules below, which
    // are for names.
    if (auto entryIp = parseIp(entry)) {
      if (ip && *ip == *entryIp) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
    // itself.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (host.ends_with(entry)) return true;
      continue;
    }
    // A bare name covers itself and its subdomains; the added dot keeps "example.com" from
    // matching notexample.com.
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings s;
  s.httpProxy = env("HTTP_PROXY", "http_proxy");
  s.httpsProxy = env("HTTPS_PROXY", "https_proxy");
  s.noProxy = env("NO_PROXY", "no_proxy");
  // Under CGI, HTTP_PROXY is a request header the client chose, not ours.
  if (std::getenv("REQUEST_METHOD")) s.httpProxy.clear();
  return s;
}

Result<std::optional<ProxyEndpoint>> proxyFor(const ProxySettings& settings, const Root& root) {
  std::string address = root.tls() ? settings.httpsProxy : settings.httpProxy;
  // Tested before the address is parsed, so a malformed proxy address does not fail a root that is
  // reached directly.
  if (address.empty() || isLoopback(root.host) || noProxyMatches(settings.noProxy, root))
    return std::optional<ProxyEndpoint>();
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto parsed = urls::parse_uri(address);
  if (!parsed || parsed->host().empty()) return fail("invalid proxy address");
  if (lower(parsed->scheme()) != "http") return fail("unsupported proxy scheme " + std::string(parsed->scheme()));
  ProxyEndpoint endpoint;
  endpoint.host = parsed->host_type() == urls::host_type::ipv6 ? std::string(parsed->encoded_host_address())
                                                               : std::string(parsed->host());
  endpoint.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    // user() and password() return the percent-decoded text, which is what Basic authorization
    // encodes.
    std::string credentials = parsed->user() + ":" + parsed->password();
    std::string encoded(boost::beast::detail::base64::encoded_size(credentials.size()), '\0');
    // The buffer is sized first, then cut to the length actually written: "a:b" gives the 4
    // characters "YTpi".
    encoded.resize(boost::beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
    endpoint.authorization = "Basic " + encoded;
  }
  return std::optional<ProxyEndpoint>(std::move(endpoint));
}

}  // namespace kestrune::localui
