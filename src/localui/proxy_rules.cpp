#include "localui/proxy_rules.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

#include "localui/request_rules.h"
#include "localui/texts.h"

namespace kestrune::localui {

namespace urls = boost::urls;
using boost::beast::iequals;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void forEachToken(std::string_view list, F&& f) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view token = trim(list.substr(0, comma));
    if (!token.empty()) f(token);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

constexpr std::string_view kHopByHop[] = {"connection",
                                          "proxy-connection",
                                          "keep-alive",
                                          "proxy-authenticate",
                                          "proxy-authorization",
                                          "te",
                                          "trailer",
                                          "transfer-encoding",
                                          "upgrade"};

bool isHopByHop(std::string_view name) {
  for (auto h : kHopByHop)
    if (iequals(name, h)) return true;
  return false;
}

// Names listed in any Connection header are hop-by-hop for this message.
std::vector<std::string> connectionTokens(const http::fields& headers) {
  std::vector<std::string> tokens;
  for (auto range = headers.equal_range(http::field::connection); range.first != range.second;
       ++range.first)
    forEachToken(range.first->value(), [&](std::string_view t) { tokens.push_back(lower(t)); });
  for (auto range = headers.equal_range("Proxy-Connection"); range.first != range.second;
       ++range.first)
    forEachToken(range.first->value(), [&](std::string_view t) { tokens.push_back(lower(t)); });
  return tokens;
}

bool listed(const std::vector<std::string>& tokens, std::string_view name) {
  for (const auto& t : tokens)
    if (iequals(t, name)) return true;
  return false;
}

}  // namespace

Result<Root> parseRoot(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail(kInvalidCompanyServer);
  const urls::url_view& u = *parsed;
  Root root;
  root.text = std::string(text);
  root.scheme = lower(u.scheme());
  if (root.scheme != "http" && root.scheme != "https") return fail(kInvalidCompanyServer);
  if (!u.has_authority() || u.has_userinfo() || u.has_query() || u.has_fragment())
    return fail(kInvalidCompanyServer);
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return fail(kInvalidCompanyServer);
  root.authority = std::string(u.encoded_host_and_port());
  switch (u.host_type()) {
    case urls::host_type::name:
    case urls::host_type::ipv4:
      root.host = u.host();
      break;
    case urls::host_type::ipv6:
      root.host = std::string(u.encoded_host_address());
      break;
    default:
      return fail(kInvalidCompanyServer);
  }
  if (root.host.empty()) return fail(kInvalidCompanyServer);
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return fail(kInvalidCompanyServer);
    root.port = std::to_string(u.port_number());
  } else {
    root.port = root.tls() ? "443" : "80";
  }
  root.origin = root.scheme + "://" + root.authority;
  return root;
}

bool isUpgradeRequest(const http::fields& headers) {
  if (headers[http::field::upgrade].empty()) return false;
  bool upgrade = false;
  for (auto range = headers.equal_range(http::field::connection); range.first != range.second;
       ++range.first)
    forEachToken(range.first->value(),
                 [&](std::string_view t) { upgrade = upgrade || iequals(t, "upgrade"); });
  return upgrade;
}

void rewriteRequestHeaders(const http::fields& in, http::fields& out, const Root& root,
                           bool upgrade) {
  const auto tokens = connectionTokens(in);
  bool hadOrigin = false;
  for (const auto& field : in) {
    std::string_view name = field.name_string();
    if (isHopByHop(name) || listed(tokens, name)) continue;
    if (iequals(name, "host") || iequals(name, "cookie") || iequals(name, "referer") ||
        iequals(name, "forwarded") || iequals(name, "content-length") || iequals(name, "expect"))
      continue;
    if (name.size() >= 12 && iequals(name.substr(0, 12), "x-forwarded-")) continue;
    if (iequals(name, "origin")) {
      hadOrigin = true;
      continue;
    }
    out.insert(name, field.value());
  }
  out.set(http::field::host, root.authority);
  // The company server sees its own origin, so its CSRF checks pass for the
  // page it serves and refuse everything else as before.
  if (hadOrigin) out.set(http::field::origin, root.origin);
  if (upgrade) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, in[http::field::upgrade]);
  }
}

Result<void> rewriteResponseHeaders(http::fields& headers, const Root& root, bool upgrade) {
  const auto tokens = connectionTokens(headers);
  std::string upgradeValue(headers[http::field::upgrade]);
  for (auto it = headers.begin(); it != headers.end();) {
    std::string_view name = it->name_string();
    if (isHopByHop(name) || listed(tokens, name) || iequals(name, "set-cookie") ||
        iequals(name, "set-cookie2") || iequals(name, "content-length") ||
        iequals(name, "x-content-type-options") || iequals(name, "x-frame-options") ||
        iequals(name, "referrer-policy") || iequals(name, "cache-control"))
      it = headers.erase(it);
    else
      ++it;
  }
  if (upgrade) {
    headers.set(http::field::connection, "Upgrade");
    headers.set(http::field::upgrade, upgradeValue);
  }
  setSecurityHeaders(headers);

  auto location = headers.find(http::field::location);
  if (location == headers.end()) return {};
  auto base = urls::parse_uri(root.text);
  auto ref = urls::parse_uri_reference(location->value());
  if (!base || !ref) return fail(kCrossOriginRedirect);
  urls::url resolved;
  if (auto r = urls::resolve(*base, *ref, resolved); !r) return fail(kCrossOriginRedirect);
  if (!iequals(resolved.scheme(), root.scheme) ||
      !iequals(resolved.encoded_host_and_port(), root.authority))
    return fail(kCrossOriginRedirect);
  // Checked as written, since that is what the page asks for next.
  std::string local(resolved.encoded_path());
  if (!isForwardableApiPath(local)) return fail(kCrossOriginRedirect);
  if (resolved.has_query()) {
    local += "?";
    local += resolved.encoded_query();
  }
  headers.set(http::field::location, local);
  return {};
}

void setSecurityHeaders(http::fields& headers) {
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("X-Frame-Options", "DENY");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set(http::field::cache_control, "no-store");
}

}  // namespace kestrune::localui
