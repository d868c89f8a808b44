// HTTP and WebSocket client over TCP or TLS.
//
// Every request runs on the shared network threads and blocks its caller until
// it finishes, the caller's Context is cancelled or its deadline passes (the
// connection is then dropped). Redirects are never followed: a 3xx answer is
// returned as the response itself. TLS trusts the system roots; OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR override them as usual. Proxies come from
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY (and their lower-case forms); requests to
// localhost and loopback addresses never use a proxy. Each request uses its own
// connection, so one client is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket.h"

namespace kestrune::net {

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent with Content-Length when the method is not GET/HEAD or the body is non-empty
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  // Content-Length as announced, when the server announced one.
  std::optional<std::uint64_t> contentLength;
  // At most the request's body limit of bytes.
  std::string body;
  // More than the limit was announced or arrived; body then holds what was read.
  bool bodyTooLarge = false;
  // The body could not be read completely (connection lost, malformed framing).
  std::optional<Error> bodyError;

  // Value of the first header of that name (ASCII case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct HttpClientOptions {
  // Consult the proxy environment variables (on by default).
  bool useEnvironmentProxy = true;
};

// Where a request to url would go through, if anywhere: "http://host:port" of
// the proxy, or empty. Exposed for tests of the environment rules.
std::string proxyFor(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. Transport failures (no connection, TLS, time-out,
  // cancellation, no status line) are errors; any status is a response whose
  // body is read up to bodyLimit bytes.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request,
                            std::size_t bodyLimit) const;

  // Opens a WebSocket ("ws://" or "wss://" URL) through the same transport
  // settings. When the server answers with an HTTP status instead of
  // upgrading, the error says so and *refusedStatus receives the status
  // (0 when there was no answer at all).
  Result<std::unique_ptr<WebSocket>> dialWebSocket(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& options,
                                                   int* refusedStatus = nullptr) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::net
