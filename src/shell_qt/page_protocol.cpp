/*
 * Turns the JSON envelopes of pages into checked PageMessage values, decides what each may do and
 * builds the JSON sent back. parsePageMessage checks form only and copies the claimed origin
 * unjudged, so a parsed message carries no permission until decide has compared that claim with
 * the page's URL. Where parsing fails, unreadableCall can still recover the id that an error reply
 * needs. The URL and asset helpers apply the same origin to addresses and paths. No function here
 * keeps state between calls.
 */
#include "shell_qt/page_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kestrune::shell_qt {

namespace {

// The colon must come before any character that a scheme cannot hold: "login.html" reaches its end
// without one and "/a:b" fails at its first character, but "localhost:80" counts as having the
// scheme "localhost".
bool hasScheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (char c : url.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

using ascii::lower;

}  // namespace

std::string resolvePageUrl(std::string_view url) {
  if (hasScheme(url)) return std::string(url);
  std::string out(kPageOrigin);
  if (url.empty() || url.front() != '/') out.push_back('/');
  out += url;
  return out;
}

bool isOwnOriginUrl(std::string_view url) {
  if (url.size() < kPageOrigin.size()) return false;
  if (lower(url.substr(0, kPageOrigin.size())) != kPageOrigin) return false;
  if (url.size() == kPageOrigin.size()) return true;
  char next = url[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string assetPathFor(std::string_view urlPath) {
  if (urlPath.empty() || urlPath == "/") return "index.html";
  if (urlPath.front() == '/') urlPath.remove_prefix(1);
  // The table holds plain relative names; anything that could mean another
  // place on a file system names no asset.
  if (urlPath.empty() || urlPath.back() == '/') return {};
  if (urlPath.find('\\') != std::string_view::npos || urlPath.find('\0') != std::string_view::npos)
    return {};
  std::size_t start = 0;
  // Every segment is checked, not just the first: "a/../b" is refused at its second. Since only
  // one leading slash was removed, "//x" arrives as "/x" and fails on its empty first segment.
  while (start <= urlPath.size()) {
    std::size_t end = urlPath.find('/', start);
    if (end == std::string_view::npos) end = urlPath.size();
    std::string_view segment = urlPath.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return {};
    start = end + 1;
  }
  return std::string(urlPath);
}

std::string_view contentTypeFor(std::string_view assetPath) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
  }};
  // The directory part is cut off first so that a dot in it is not taken for an extension:
  // "v1.2/readme" has none. The last dot counts, so "app.min.js" is looked up as "js".
  std::size_t slash = assetPath.rfind('/');
  std::string_view base = slash == std::string_view::npos ? assetPath : assetPath.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(base.substr(dot + 1));
  for (const auto& [key, type] : kTypes)
    if (key == ext) return type;
  return "application/octet-stream";
}

bool validEventName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventNameBytes) return false;
  if (!isValidUtf8(name)) return false;
  // The bytes are read as unsigned: where char is signed, those of multi-byte characters would be
  // negative and fail the test against 0x20.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

Result<PageMessage> parsePageMessage(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return fail("page message too large");
  auto parsed = parseJson(text);
  if (!parsed) return wrapped("page message", parsed.error());
  if (!parsed->is_object()) return fail("page message is not an object");
  const json::object& object = parsed->as_object();
  auto kind = stringField(object, "t");
  if (!kind) return fail("page message has no kind");

  PageMessage message;
  // A missing origin becomes an empty string, which cannot equal kPageOrigin, so decide never
  // trusts such a message.
  message.origin = stringField(object, "origin").value_or("");
  if (*kind == "call") {
    message.kind = PageMessage::Kind::Call;
    auto id = stringField(object, "id");
    auto name = stringField(object, "name");
    auto args = stringField(object, "args");
    if (!id || id->empty() || id->size() > 128) return fail("call without a valid id");
    if (!name || name->empty() || name->size() > 256) return fail("call without a valid name");
    message.id = std::move(*id);
    message.name = std::move(*name);
    message.argsJson = args.value_or("[]");
    // Parsed only as a check; the message keeps the arguments as text. Absent arguments have
    // become "[]" and pass.
    auto argsValue = parseJson(message.argsJson);
    if (!argsValue || !argsValue->is_array()) return fail("call arguments are not a JSON array");
  } else if (*kind == "emit") {
    message.kind = PageMessage::Kind::Emit;
    auto name = stringField(object, "name");
    if (!name || !validEventName(*name)) return fail("event with an invalid name");
    message.name = std::move(*name);
    // A JSON null counts as no data, while the string "null" is data and sets hasData, which
    // decide looks at for pages of other origins.
    if (const json::value* data = findField(object, "data"); data && !data->is_null()) {
      if (!data->is_string()) return fail("event data is not JSON text");
      message.dataJson = std::string(data->as_string());
      if (!parseJson(message.dataJson)) return fail("event data is not JSON");
      message.hasData = true;
    }
  } else if (*kind == "drag") {
    message.kind = PageMessage::Kind::Drag;
  } else {
    return fail("unknown page message kind");
  }
  return message;
}

std::optional<PageMessage> unreadableCall(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return std::nullopt;
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& object = parsed->as_object();
  // A missing kind compares unequal to "call" too, so it also ends here.
  if (stringField(object, "t") != "call") return std::nullopt;
  auto id = stringField(object, "id");
  // The same id limits as in parsePageMessage; change both together.
  if (!id || id->empty() || id->size() > 128) return std::nullopt;
  PageMessage message;
  message.kind = PageMessage::Kind::Call;
  message.id = std::move(*id);
  message.origin = stringField(object, "origin").value_or("");
  return message;
}

Verdict decide(const PageMessage& message, std::string_view pageUrl, bool acceptSimpleEvents) {
  // Both the engine's idea of the page and the document's own claim must be
  // the desktop's origin: the first can lag behind a navigation, the second
  // comes from the page's renderer.
  bool trusted = isOwnOriginUrl(pageUrl) && message.origin == kPageOrigin;
  switch (message.kind) {
    case PageMessage::Kind::Call:
      // An untrusted call is refused rather than dropped because the page holds a promise that
      // only a reply can settle.
      return trusted ? Verdict::Call : Verdict::RefuseCall;
    case PageMessage::Kind::Emit:
      if (trusted) return Verdict::Event;
      // A document with an opaque origin (sandboxed) gets no bridge at all.
      if (message.origin == "null") return Verdict::Drop;
      // An event with data from another origin is dropped whole, not cut down to its name.
      return acceptSimpleEvents && !message.hasData ? Verdict::SimpleEvent : Verdict::Drop;
    case PageMessage::Kind::Drag:
      return trusted ? Verdict::Drag : Verdict::Drop;
  }
  return Verdict::Drop;
}

std::string operationName(std::string_view qualifiedName) {
  if (!qualifiedName.starts_with(kOperationPrefix)) return {};
  // A name that is just the prefix also gives an empty result, the same as a missing prefix.
  return std::string(qualifiedName.substr(kOperationPrefix.size()));
}

std::string replyResultMessage(std::string_view id, std::string_view resultJson) {
  json::object out;
  out["t"] = "reply";
  out["id"] = id;
  // The result goes in as a string, not as nested JSON: {"a":1} is sent as "{\"a\":1}", and the
  // page's facade parses it a second time.
  out["result"] = resultJson;
  return toJson(out);
}

std::string replyErrorMessage(std::string_view id, std::string_view error) {
  json::object out;
  out["t"] = "reply";
  out["id"] = id;
  // Error text can come from anywhere, so it is made valid UTF-8 before it goes into the JSON.
  out["error"] = toValidUtf8(error);
  return toJson(out);
}

std::string eventMessage(std::string_view name, std::string_view dataJson) {
  json::object out;
  out["t"] = "event";
  out["name"] = name;
  // Empty text is not valid JSON, so "null" stands in for it and listeners receive null.
  out["data"] = dataJson.empty() ? std::string_view("null") : dataJson;
  return toJson(out);
}

}  // namespace kestrune::shell_qt
