// The state behind an HttpClient. Internal to src/net.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "net/connection.h"
#include "net/http_client.h"
#include "net/io.h"

namespace kestrune::net {

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts);
  HttpClientOptions options;
  boost::asio::ssl::context tls;

  Result<std::optional<ProxyTarget>> proxyFor(const Target& target) const {
    if (!options.useEnvironmentProxy) return std::nullopt;
    return net::proxyFor(ProxySettings::fromEnvironment(), target);
  }
};

namespace detail {
Result<std::unique_ptr<WebSocket>> dialWebSocket(HttpClient::Impl& impl, const Context& ctx,
                                                 std::string_view url,
                                                 const WebSocketOptions& options,
                                                 int* refusedStatus);
}

}  // namespace kestrune::net
