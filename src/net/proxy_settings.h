// Which outgoing proxy carries a connection, following the conventional
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY environment variables (either letter
// case). The one place these rules live: the HTTP client, the WebSocket
// client and the local UI proxy all ask here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::net {

struct ProxySettings {
  std::string httpProxy;   // for http and ws targets
  std::string httpsProxy;  // for https and wss targets
  std::string noProxy;
  // Under CGI (REQUEST_METHOD set) HTTP_PROXY is a request header the
  // client chose, not ours, so no http proxy is taken from it.
  static ProxySettings fromEnvironment();
};

struct ProxyTarget {
  std::string host;           // without IPv6 brackets
  std::string port;           // numeric text
  std::string authorization;  // "Basic ..." when the proxy address carries user information
};

// The proxy for a connection to host and port (host without IPv6 brackets),
// or nullopt when it goes direct: no proxy configured, a loopback host
// ("localhost", "*.localhost", 127.0.0.0/8, ::1) or a NO_PROXY match.
// NO_PROXY is a comma-separated list of "*", host names (the name and its
// sub-domains), ".suffix" or "*.suffix" (sub-domains only), IP addresses and
// CIDR ranges, each with an optional ":port". Fails for a proxy address that
// cannot be used: only plain http proxies are spoken.
Result<std::optional<ProxyTarget>> proxyFor(const ProxySettings& settings, std::string_view host,
                                            std::string_view port, bool tls);

}  // namespace kestrune::net
