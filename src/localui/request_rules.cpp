/*
 * Judges a request by its header fields and target alone: whether it may enter, how its body is
 * framed, where it goes and which cookie it carries. The functions keep no state between calls.
 * The string_views handed back point into the caller's fields, so they live only as long as those
 * do. routeTarget relies on isForwardableApiPath, which checks a path segment by segment with
 * isDotSegment. A repeated Origin or Sec-Fetch-Site is refused, while repeated Transfer-Encoding
 * or Cookie fields are walked in order.
 */
#include "localui/request_rules.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

namespace kestrune::localui {

namespace urls = boost::urls;
using boost::beast::iequals;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// False when the field appears more than once: which copy a peer reads
// would be a guess.
bool atMostOne(const http::fields& headers, std::string_view name,
               std::optional<std::string_view>& value) {
  auto range = headers.equal_range(name);
  // An absent field passes and leaves value unset, which is how isAdmitted tells absent from
  // empty.
  if (range.first == range.second) return true;
  value = range.first->value();
  return ++range.first == range.second;
}

// A segment as written that decodes to "." or "..".
bool isDotSegment(std::string_view segment) {
  // A dot counts once however it is written: ".%2E" takes one byte, then three, and ends with dots
  // at 2. An empty segment ends at 0, so "/api//x" is not refused here.
  size_t dots = 0;
  for (size_t i = 0; i < segment.size();) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
               (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      i += 3;
    } else {
      return false;
    }
    if (++dots > 2) return false;
  }
  return dots > 0;
}

}  // namespace

bool isAdmitted(const http::fields& headers, std::string_view listenHost,
                std::string_view ownOrigin) {
  if (headers.count(http::field::host) != 1 || headers[http::field::host] != listenHost)
    return false;
  std::optional<std::string_view> origin, site;
  if (!atMostOne(headers, "Origin", origin) || !atMostOne(headers, "Sec-Fetch-Site", site))
    return false;
  // An empty Origin passes like an absent one; "null" differs from ownOrigin and is refused.
  if (origin && !origin->empty() && *origin != ownOrigin) return false;
  return !site || iequals(*site, "same-origin") || iequals(*site, "none");
}

TransferCoding transferCoding(const http::fields& headers, unsigned version) {
  auto range = headers.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return TransferCoding::none;
  // HTTP/1.0 has no transfer codings: such framing cannot be trusted.
  if (version < 11) return TransferCoding::invalid;
  // "gzip, chunked" ends with codings at 2 and chunked last, so notImplemented; "chunked, gzip"
  // ends with lastIsChunked false, so invalid.
  size_t codings = 0, chunked = 0;
  bool lastIsChunked = false, plain = false;
  for (; range.first != range.second; ++range.first) {
    std::string_view list = range.first->value();
    for (;;) {
      size_t comma = list.find(',');
      std::string_view coding = trim(list.substr(0, comma));
      if (coding.empty()) return TransferCoding::invalid;
      ++codings;
      // Parameters are cut off for this test but not for plain, so "chunked;x=1" counts as chunked
      // last yet ends as notImplemented.
      lastIsChunked = iequals(trim(coding.substr(0, coding.find(';'))), "chunked");
      plain = iequals(coding, "chunked");
      if (lastIsChunked && ++chunked > 1) return TransferCoding::invalid;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Without chunked last the body's end is unknown; before it, codings this
  // server does not apply would reach the company server undone.
  if (!lastIsChunked) return TransferCoding::invalid;
  return codings == 1 && plain ? TransferCoding::chunked : TransferCoding::notImplemented;
}

bool isForwardableApiPath(std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  // An encoded "/" is a separator once decoded, an encoded "\\" is one to
  // servers on Windows stacks, and servlet stacks cut ";" parameters off a
  // segment before they normalise it ("/api/..;/admin" is "/api/../admin"
  // there): each could leave "/api/" upstream.
  if (path.find(';') != std::string_view::npos) return false;
  // The bound keeps both hex digits inside the path, also when it ends in a bare "%".
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    char hi = path[i + 1], lo = path[i + 2];
    if ((hi == '2' && (lo == 'f' || lo == 'F')) || (hi == '5' && (lo == 'c' || lo == 'C')))
      return false;
  }
  // Dropping the leading slash makes "api" the first segment; "/api/a/%2e%2e/b" then fails at its
  // third.
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    if (isDotSegment(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

RoutedTarget routeTarget(std::string_view target) {
  RoutedTarget routed;
  if (target.empty() || target.front() != '/') return routed;
  auto url = urls::parse_origin_form(target);
  if (!url) return routed;
  std::string_view encodedPath = url->encoded_path();
  // Tested on the path as written: "/%61pi/x" is not forwarded but goes to local, with "/api/x" as
  // its decoded path.
  if (encodedPath.starts_with("/api/")) {
    if (isForwardableApiPath(encodedPath)) routed.route = Route::api;
    return routed;
  }
  routed.route = Route::local;
  routed.path = url->path();
  return routed;
}

std::optional<std::string_view> findCookie(const http::fields& headers, std::string_view name) {
  for (auto range = headers.equal_range(http::field::cookie); range.first != range.second;
       ++range.first) {
    std::string_view list = range.first->value();
    while (!list.empty()) {
      size_t semi = list.find(';');
      std::string_view part = list.substr(0, semi);
      // list moves on before the continue below, or a part that does not match would be looked at
      // for ever.
      list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::localui
