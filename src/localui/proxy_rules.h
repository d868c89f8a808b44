// How requests and answers are rewritten on their way through the API proxy.
// Internal to the local UI server; kept apart from the I/O so the rules can
// be checked on their own.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::localui {

namespace http = boost::beast::http;

// A bare company server root: scheme, authority, nothing else.
struct Root {
  std::string text;       // as given
  std::string scheme;     // "http" or "https"
  std::string authority;  // host and optional port, as written in the root
  std::string host;       // host name or address, without IPv6 brackets
  std::string port;       // explicit port or the scheme's default
  std::string origin;     // scheme "://" authority
  bool tls() const { return scheme == "https"; }
};

// Fails with "invalid company server" unless the text is http or https with
// a host, without user information, query or fragment, and with no path
// other than "/".
Result<Root> parseRoot(std::string_view text);

// True when the request asks to switch protocols (WebSocket and the like).
bool isUpgradeRequest(const http::fields& headers);

// Fills out with the headers the company server gets for a page request:
// its own host and origin, no cookies, referrers, forwarding trails or
// hop-by-hop headers; everything else (Authorization included) unchanged.
// Framing headers are left to the caller.
void rewriteRequestHeaders(const http::fields& in, http::fields& out, const Root& root, bool upgrade);

// The head of a page request as the company server gets it, written as text:
// the same fields, in the same order, as rewriteRequestHeaders followed by
// content_length(length) and, when given, Proxy-Authorization would give,
// under the request line of the method, the target and HTTP/1.1. For
// requests without a body or with one of known length.
void requestHeadText(std::string& out, const http::request_header<>& in, const Root& root,
                     bool upgrade, std::string_view target, std::optional<std::uint64_t> length,
                     std::string_view proxyAuthorization);

// Rewrites an answer in place: no cookies for the page, never cached, a
// sandbox policy so that no answer ever runs as a document of the local
// origin, and a redirect only when it stays under "/api/" of the root (as the
// request targets do, see isForwardableApiPath), reduced to its path and
// query. Fails with "cross-origin API redirect rejected" otherwise. Framing
// headers are removed; the caller sets its own.
Result<void> rewriteResponseHeaders(http::fields& headers, const Root& root, bool upgrade);

// The head of an answer as it goes to the page, written as text: the same
// fields, in the same order, as rewriteResponseHeaders followed by the
// message's content_length(length) and keep_alive(keepAlive) would give, with
// the status line of the version. Saves building a second set of fields on
// the path every small answer takes; not for switching protocols.
Result<void> answerHead(std::string& out, const http::response_header<>& in, const Root& root,
                        unsigned version, std::optional<std::uint64_t> length, bool keepAlive);

// The headers every answer of the local UI server carries.
void setSecurityHeaders(http::fields& headers);

}  // namespace kestrune::localui
