// Which outgoing proxy, if any, carries the API proxy's connections to the
// company server, following the conventional HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY environment variables (either letter case).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "localui/proxy_rules.h"

namespace kestrune::localui {

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static ProxySettings fromEnvironment();
};

struct ProxyEndpoint {
  std::string host;           // without IPv6 brackets
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy address carries credentials
};

// nullopt when the root is reached directly: no proxy configured, a
// loopback host, or a NO_PROXY match. Fails for a proxy address that cannot
// be used (only plain http proxies are spoken).
Result<std::optional<ProxyEndpoint>> proxyFor(const ProxySettings& settings, const Root& root);

}  // namespace kestrune::localui
