/*
 * Sends an HTTP request over a fresh connection and blocks the caller until the answer is in. The
 * URL becomes a target, the target is matched with a proxy, and a coroutine on a new strand
 * connects with establish() and then runs exchange(). Requests of one client share its Impl, whose
 * TLS context is built on first use. A failure before the response header is complete is returned
 * as an error; a later one is recorded in the response beside what was read.
 */
#include "net/http_client.h"

#include <strings.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "net/client_impl.h"

namespace kestrune::net {

namespace http = boost::beast::http;
namespace asio = boost::asio;
// Delivers the error code as part of the awaited result instead of throwing it, so exchange() can
// tell the failures apart.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Lengths are compared first because strncasecmp alone would accept a mere prefix. An absent
// header and one with an empty value look the same to the caller.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return h.value;
  }
  return {};
}

HttpClient::Impl::Impl(HttpClientOptions opts) : options(opts) {}

// Concurrent first requests wait here until one of them has built the context. A failure to load
// the roots is logged once and the context is kept.
asio::ssl::context& HttpClient::Impl::tls() {
  std::call_once(tlsOnce_, [this] {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // Without the roots every handshake fails verification, which is where
    // the caller hears of it.
    if (auto roots = useSystemRoots(*tls_); !roots)
      logLine("http client: " + roots.error().message());
  });
  return *tls_;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(options)) {}
HttpClient::~HttpClient() = default;

// Empty covers three cases: a direct connection, a URL that does not parse and a proxy address
// that cannot be used.
std::string proxyFor(std::string_view url) {
  auto target = parseTarget(url);
  if (!target) return {};
  auto proxy = proxyFor(ProxySettings::fromEnvironment(), *target);
  if (!proxy || !*proxy) return {};
  return "http://" + (*proxy)->host + ":" + (*proxy)->port;
}

namespace {

// Runs one request and response on an established stream, either the TLS stream or the bare
// socket. Both request and target must outlive the coroutine, which holds them by reference.
template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const HttpRequest& request,
                                               const Target& target, bool absoluteForm,
                                               std::size_t bodyLimit) {
  // The body is sent from the caller's string, not copied: uploads can be
  // tens of megabytes.
  http::request<http::span_body<const char>> req;
  req.version(11);
  req.method_string(request.method);
  req.target(absoluteForm ? target.scheme + "://" + target.hostHeader + target.requestPath
                          : target.requestPath);
  req.set(http::field::host, target.hostHeader);
  req.set(http::field::user_agent, "kestrune-desktop");
  // set() replaces a field of the same name, so callers can override the host and user agent
  // above, and a repeated name keeps its last value. Connection is set afterwards so that it stays
  // "close".
  for (const auto& h : request.headers) req.set(h.name, h.value);
  req.set(http::field::connection, "close");
  // An empty POST still enters here and announces a Content-Length of 0, while a plain GET carries
  // no body fields.
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    req.body() = http::span_body<const char>::value_type(request.body.data(), request.body.size());
    req.prepare_payload();
  }
  auto [wec, written] = co_await http::async_write(stream, req, useTuple);
  if (wec)
    co_return fail(request.method + " " + target.scheme + "://" + target.hostHeader + ": " +
                   errorText(wec));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The parser would otherwise check an announced length against its default limit while reading
  // the header and fail there, losing the status. The caller's limit is applied further down.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for bytes that never come.
  if (request.method == "HEAD") parser.skip(true);
  auto [hec, headerBytes] = co_await http::async_read_header(stream, buffer, parser, useTuple);
  if (hec)
    co_return fail(request.method + " " + target.scheme + "://" + target.hostHeader + ": " +
                   errorText(hec));

  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get())
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (auto length = parser.content_length()) response.contentLength = *length;

  // With a limit of 1000 and an announced length of 5000, the caller gets status, headers and an
  // empty body without any wait for the rest.
  if (response.contentLength && *response.contentLength > bodyLimit) {
    response.bodyTooLarge = true;
    co_return response;
  }
  parser.body_limit(bodyLimit);
  if (!parser.is_done()) {
    auto [bec, bodyBytes] = co_await http::async_read(stream, buffer, parser, useTuple);
    if (bec == http::error::body_limit) {
      response.bodyTooLarge = true;
    } else if (bec && bec != asio::ssl::error::stream_truncated) {
      // A peer may drop the connection without the closing TLS message. That counts as an error
      // only when the parser still expected data.
      response.bodyError = Error("read body: " + errorText(bec));
    } else if (bec == asio::ssl::error::stream_truncated && !parser.is_done()) {
      response.bodyError = Error("read body: unexpected end of stream");
    }
  }
  response.body = std::move(parser.get().body());
  if (response.body.size() > bodyLimit) {
    response.bodyTooLarge = true;
    response.body.resize(bodyLimit);
  }
  co_return response;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request,
                                      std::size_t bodyLimit) const {
  auto target = parseTarget(request.url);
  if (!target) return fail(target.error());
  if (target->websocket) return fail("unsupported protocol scheme \"" + target->scheme + "\"");
  auto proxy = impl_->proxyFor(*target);
  if (!proxy) return fail(proxy.error());

  auto strand = detail::makeStrand();
  auto transport = std::make_shared<Connection>(strand);
  auto impl = impl_;
  // Capturing request by reference works because blockOn() returns only after the coroutine has
  // ended or was never started. The shared pointers keep the connection and the TLS context alive
  // for it.
  auto make = [=, &request]() -> asio::awaitable<Result<HttpResponse>> {
    asio::ssl::context* tlsContext = target->tls ? &impl->tls() : nullptr;
    auto established = co_await establish(*transport, tlsContext, *target, *proxy);
    if (!established) co_return fail(established.error());
    bool absoluteForm = *proxy && !target->tls;
    if (transport->tls) {
      co_return co_await exchange(*transport->tls, request, *target, absoluteForm, bodyLimit);
    }
    co_return co_await exchange(transport->socket, request, *target, absoluteForm, bodyLimit);
  };
  auto result =
      detail::blockOn<HttpResponse>(strand, ctx, make, [transport] { transport->abort(); });
  // The connection is never reused; close it on its strand.
  asio::post(strand, [transport] { transport->abort(); });
  return result;
}

Result<std::unique_ptr<WebSocket>> HttpClient::dialWebSocket(const Context& ctx,
                                                             std::string_view url,
                                                             const WebSocketOptions& options,
                                                             int* refusedStatus) const {
  return detail::dialWebSocket(*impl_, ctx, url, options, refusedStatus);
}

}  // namespace kestrune::net
