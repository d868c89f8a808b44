// What the local UI server decides from a request's header alone, before
// any I/O: who may enter, where the request goes, and whether its framing
// can be passed on. Plain functions, so they can be checked (and fuzzed)
// without sockets.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::localui {

namespace http = boost::beast::http;

// True for a request from the desktop's own page: exactly one Host, equal to
// the listening address; at most one Origin, empty or the server's own
// origin; at most one Sec-Fetch-Site, and that one "same-origin" or "none"
// (on 127.0.0.1 every other port is the same site, so "same-site" is
// another page).
bool isAdmitted(const http::fields& headers, std::string_view listenHost,
                std::string_view ownOrigin);

// How a request's body is framed by its Transfer-Encoding fields.
enum class TransferCoding {
  none,            // no Transfer-Encoding field
  chunked,         // exactly one coding, "chunked"
  notImplemented,  // chunked last, but after codings this server does not apply (501)
  invalid,         // chunked not last, more than once, empty, or HTTP/1.0 (400)
};
TransferCoding transferCoding(const http::fields& headers, unsigned version);

enum class Route {
  api,      // forwarded to the company server as it is
  local,    // served from the archive (or the boot page)
  invalid,  // refused with 400
};

struct RoutedTarget {
  Route route = Route::invalid;
  std::string path;  // the decoded path, for local routes
};

// Routes an origin-form request target. A target goes to the API when the
// path as written (what is forwarded) begins with "/api/"; it is invalid
// when it is not origin-form, or when an API path could leave "/api/" once
// an upstream decodes and normalises it (see isForwardableApiPath).
RoutedTarget routeTarget(std::string_view target);

// True when a path as written begins with "/api/", encodes no "/" or "\\",
// holds no ";" and, decoded, no "." or ".." segment.
bool isForwardableApiPath(std::string_view encodedPath);

// The value of the first cookie of that name across all Cookie fields.
std::optional<std::string_view> findCookie(const http::fields& headers, std::string_view name);

}  // namespace kestrune::localui
