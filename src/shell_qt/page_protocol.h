// The messages between the page runtime and the native side, and the rules
// that decide what a page may do. Kept free of Qt so that the decisions can be
// tested on their own.
//
// A page posts one JSON envelope per message:
//   {"t":"call","id":"<doc>:<n>","name":"main.App.Op","args":"<JSON array text>","origin":"..."}
//   {"t":"emit","name":"...","data":"<JSON text>","origin":"..."}   (data optional)
//   {"t":"drag","origin":"..."}
// The native side answers with
//   {"t":"reply","id":"...","result":"<JSON text>"} or {"t":"reply","id":"...","error":"text"}
//   {"t":"event","name":"...","data":"<JSON text>"}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/origin.h"

namespace kestrune::shell_qt {

// The desktop's own pages live under this origin.
inline constexpr std::string_view kPageScheme = origin::kDesktopScheme;
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "kestrune://app";
// Prefix of the service operations that pages call.
inline constexpr std::string_view kOperationPrefix = "main.App.";

// Event names carry whole payloads (runtime requests of up to 2 MiB).
inline constexpr std::size_t kMaxEventNameBytes = 2 * 1024 * 1024;
// Whole envelopes above this size are dropped unread.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Pages of other origins may only send simple event messages: the envelope
// around a name of at most kMaxEventNameBytes, with room for the keys and
// the page's origin. Names that JSON has to escape cannot use the full size.
inline constexpr std::size_t kEnvelopeOverheadBytes = 4096;
inline constexpr std::size_t kMaxForeignMessageBytes = kMaxEventNameBytes + kEnvelopeOverheadBytes;

// The largest envelope a page may send, in UTF-8 bytes.
constexpr std::size_t messageLimit(bool ownOrigin) {
  return ownOrigin ? kMaxMessageBytes : kMaxForeignMessageBytes;
}

// The check made where a message arrives, before anything reads it: its
// length in UTF-16 code units, as the web channel delivers it. A text never
// has more UTF-16 code units than UTF-8 bytes, so what this refuses is too
// large in bytes as well; the exact byte count is checked when it is read.
constexpr bool admitMessageLength(std::size_t utf16Units, bool ownOrigin) {
  return utf16Units <= messageLimit(ownOrigin);
}

// "/login.html" and "login.html" name pages of the desktop's own origin;
// anything with a scheme is used as given.
std::string resolvePageUrl(std::string_view url);

// True for URLs of the desktop's own origin (as the web engine writes them).
bool isOwnOriginUrl(std::string_view url);

// The asset behind a URL path of the own origin: "/" is "index.html", the
// leading "/" is dropped; empty when the path cannot name an asset.
std::string assetPathFor(std::string_view urlPath);

// Content type served for an asset, by its extension.
std::string_view contentTypeFor(std::string_view assetPath);

// Printable UTF-8 without control characters, 1 to kMaxEventNameBytes bytes.
bool validEventName(std::string_view name);

struct PageMessage {
  enum class Kind { Call, Emit, Drag };
  Kind kind = Kind::Emit;
  std::string id;        // calls
  std::string name;      // calls (full qualified name) and events
  std::string argsJson;  // calls: a JSON array text
  bool hasData = false;  // events
  std::string dataJson;  // events: JSON text when hasData
  std::string origin;    // what the page's document reports as its origin
};

// Parses and validates one envelope (JSON syntax of args and data included).
Result<PageMessage> parsePageMessage(std::string_view text);

// For an envelope that parsePageMessage refuses: the call it meant, with the
// id and origin it gives, when those can still be read, so that the page's
// promise can be rejected instead of waiting for ever. Name and arguments
// stay empty.
std::optional<PageMessage> unreadableCall(std::string_view text);

// What the native side does with a message.
enum class Verdict {
  Call,         // run the service operation
  RefuseCall,   // answer the call with an error
  Event,        // a custom event with its data
  SimpleEvent,  // a custom event with the name only
  Drag,         // start moving the window
  Drop,         // ignore
};

// pageUrl is the URL the web engine reports for the page at the time the
// message arrives; the page's own claim (message.origin) must agree with it.
// A document whose origin is opaque ("null") gets nothing but refusals.
Verdict decide(const PageMessage& message, std::string_view pageUrl, bool acceptSimpleEvents);

// Operation name without the "main.App." prefix; empty when the prefix is missing.
std::string operationName(std::string_view qualifiedName);

std::string replyResultMessage(std::string_view id, std::string_view resultJson);
std::string replyErrorMessage(std::string_view id, std::string_view error);
std::string eventMessage(std::string_view name, std::string_view dataJson);

}  // namespace kestrune::shell_qt
