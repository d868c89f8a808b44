// The state behind an HttpClient. Internal to src/net.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/ssl/context.hpp>

#include "net/connection.h"
#include "net/http_client.h"
#include "net/io.h"

namespace kestrune::net {

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts);
  HttpClientOptions options;

  // The TLS context with the system's roots, made at the first TLS
  // connection: reading and parsing the roots takes tens of milliseconds and
  // a megabyte or two, which a desktop start that talks plain HTTP to a local
  // server, or nothing yet, need not pay.
  boost::asio::ssl::context& tls();

  Result<std::optional<ProxyTarget>> proxyFor(const Target& target) const {
    if (!options.useEnvironmentProxy) return std::nullopt;
    return net::proxyFor(ProxySettings::fromEnvironment(), target);
  }

 private:
  std::once_flag tlsOnce_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
};

namespace detail {
Result<std::unique_ptr<WebSocket>> dialWebSocket(HttpClient::Impl& impl, const Context& ctx,
                                                 std::string_view url,
                                                 const WebSocketOptions& options,
                                                 int* refusedStatus);
}

}  // namespace kestrune::net
