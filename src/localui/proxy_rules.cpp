#include "localui/proxy_rules.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

#include "localui/header_text.h"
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

// The values of the message's Connection and Proxy-Connection fields,
// gathered in one pass, so that asking for every field whether they name it
// looks nothing up again. Most messages have one such field, or none; with
// more than fit here the fields themselves are searched.
class ConnectionLists {
 public:
  explicit ConnectionLists(const http::fields& headers) : headers_(headers) {
    for (const auto& field : headers)
      if (field.name() == http::field::connection ||
          iequals(field.name_string(), "proxy-connection")) {
        if (count_ < values_.size())
          values_[count_] = field.value();
        else
          overflow_ = true;
        ++count_;
      }
  }

  // Whether a Connection or Proxy-Connection header of the message names
  // the field; the same answer as listed(connectionTokens(headers), name).
  bool name(std::string_view field) const {
    if (count_ == 0) return false;
    if (overflow_) return searched(field);
    bool found = false;
    for (size_t i = 0; i < count_ && !found; ++i)
      forEachToken(values_[i], [&](std::string_view t) { found = found || iequals(t, field); });
    return found;
  }

 private:
  bool searched(std::string_view field) const {
    bool found = false;
    auto scan = [&](auto range) {
      for (; !found && range.first != range.second; ++range.first)
        forEachToken(range.first->value(),
                     [&](std::string_view t) { found = found || iequals(t, field); });
    };
    scan(headers_.equal_range(http::field::connection));
    scan(headers_.equal_range("Proxy-Connection"));
    return found;
  }

  const http::fields& headers_;
  std::array<std::string_view, 4> values_;
  size_t count_ = 0;
  bool overflow_ = false;
};

// Fields an answer never carries to the page: hop-by-hop ones, cookies, its
// framing (the proxy sets its own) and the ones the local server sets itself.
bool droppedFromAnswer(std::string_view name) {
  return isHopByHop(name) || iequals(name, "set-cookie") || iequals(name, "set-cookie2") ||
         iequals(name, "content-length") || iequals(name, "x-content-type-options") ||
         iequals(name, "x-frame-options") || iequals(name, "referrer-policy") ||
         iequals(name, "cache-control");
}

// The Location an answer may carry to the page: only under "/api/" of the
// root, reduced to its path and query.
Result<std::string> localLocation(std::string_view value, const Root& root) {
  auto base = urls::parse_uri(root.text);
  auto ref = urls::parse_uri_reference(value);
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
  return local;
}

constexpr std::string_view kSecurityHeaders[][2] = {{"X-Content-Type-Options", "nosniff"},
                                                    {"X-Frame-Options", "DENY"},
                                                    {"Referrer-Policy", "no-referrer"},
                                                    {"Cache-Control", "no-store"}};

// Whatever the company server answers under "/api/" (an uploaded file, an
// error page) is data for the workspace, never a document of its origin:
// opened as a page or in a frame it gets an opaque origin of its own, with no
// script, no storage, no cookies and no bridge to the desktop. The company
// server's own policy, if any, applies as well (policies only add limits).
constexpr std::string_view kSandboxPolicy[2] = {"Content-Security-Policy", "sandbox"};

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

namespace {

// Fields a page request never carries to the company server: hop-by-hop
// ones, those its Connection names, the page's cookies, referrers and
// forwarding trails, its framing and Expect (the proxy does its own), Host
// and Origin (replaced). hadOrigin tells whether Origin was among them.
bool droppedFromRequest(std::string_view name, bool connectionNamed, bool& hadOrigin) {
  if (isHopByHop(name) || connectionNamed) return true;
  if (iequals(name, "host") || iequals(name, "cookie") || iequals(name, "referer") ||
      iequals(name, "forwarded") || iequals(name, "content-length") || iequals(name, "expect"))
    return true;
  if (name.size() >= 12 && iequals(name.substr(0, 12), "x-forwarded-")) return true;
  if (iequals(name, "origin")) {
    hadOrigin = true;
    return true;
  }
  return false;
}

}  // namespace

void rewriteRequestHeaders(const http::fields& in, http::fields& out, const Root& root,
                           bool upgrade) {
  const auto tokens = connectionTokens(in);
  bool hadOrigin = false;
  for (const auto& field : in) {
    std::string_view name = field.name_string();
    if (droppedFromRequest(name, listed(tokens, name), hadOrigin)) continue;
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

void requestHeadText(std::string& out, const http::request_header<>& in, const Root& root,
                     bool upgrade, std::string_view target, std::optional<std::uint64_t> length,
                     std::string_view proxyAuthorization) {
  out.clear();
  out += in.method_string();
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  bool hadOrigin = false;
  const ConnectionLists connection(in);
  for (const auto& field : in) {
    std::string_view name = field.name_string();
    if (droppedFromRequest(name, connection.name(name), hadOrigin)) continue;
    appendField(out, name, field.value());
  }
  appendField(out, "Host", root.authority);
  if (hadOrigin) appendField(out, "Origin", root.origin);
  if (upgrade) {
    appendField(out, "Connection", "Upgrade");
    appendField(out, "Upgrade", in[http::field::upgrade]);
  }
  if (length) appendField(out, "Content-Length", std::to_string(*length));
  if (!proxyAuthorization.empty()) appendField(out, "Proxy-Authorization", proxyAuthorization);
  out += "\r\n";
}

Result<void> rewriteResponseHeaders(http::fields& headers, const Root& root, bool upgrade) {
  const auto tokens = connectionTokens(headers);
  std::string upgradeValue(headers[http::field::upgrade]);
  for (auto it = headers.begin(); it != headers.end();) {
    std::string_view name = it->name_string();
    if (droppedFromAnswer(name) || listed(tokens, name))
      it = headers.erase(it);
    else
      ++it;
  }
  if (upgrade) {
    headers.set(http::field::connection, "Upgrade");
    headers.set(http::field::upgrade, upgradeValue);
  }
  setSecurityHeaders(headers);
  headers.insert(kSandboxPolicy[0], kSandboxPolicy[1]);

  auto location = headers.find(http::field::location);
  if (location == headers.end()) return {};
  auto local = localLocation(location->value(), root);
  if (!local) return fail(local.error());
  headers.set(http::field::location, *local);
  return {};
}

Result<void> answerHead(std::string& out, const http::response_header<>& in, const Root& root,
                        unsigned version, std::optional<std::uint64_t> length, bool keepAlive) {
  out.clear();
  appendStatusLine(out, version, in.result_int(),
                   std::string_view(in.reason().data(), in.reason().size()));
  std::optional<std::string_view> location;
  const ConnectionLists connection(in);
  for (const auto& field : in) {
    std::string_view name = field.name_string();
    if (droppedFromAnswer(name) || connection.name(name)) continue;
    if (field.name() == http::field::location) {
      if (!location) location = field.value();
      continue;
    }
    appendField(out, name, field.value());
  }
  for (const auto& [name, value] : kSecurityHeaders) appendField(out, name, value);
  appendField(out, kSandboxPolicy[0], kSandboxPolicy[1]);
  if (location) {
    auto local = localLocation(*location, root);
    if (!local) return fail(local.error());
    appendField(out, "Location", *local);
  }
  if (length) appendField(out, "Content-Length", std::to_string(*length));
  // What keep_alive() of the message would write, with every Connection
  // field of the company server's answer already gone.
  if (version >= 11 && !keepAlive) appendField(out, "Connection", "close");
  if (version < 11 && keepAlive) appendField(out, "Connection", "keep-alive");
  out += "\r\n";
  return {};
}

void setSecurityHeaders(http::fields& headers) {
  for (const auto& [name, value] : kSecurityHeaders) headers.set(name, value);
}

}  // namespace kestrune::localui
