// JSON helpers over Boost.JSON.
//
// Objects keep insertion order, so records are built in their field order and
// written as they were built. The writer follows the common conventions of
// the peers we talk to: compact form without spaces, or an indented form with
// two spaces per level and no trailing newline; optional escaping of "<", ">"
// and "&" for text that may end up inside HTML.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

namespace json = boost::json;

struct JsonStyle {
  int indent = 0;           // spaces per level; 0 writes the compact form
  bool escapeHtml = false;  // write <, > and & as \u003c, \u003e, \u0026
};

std::string toJson(const json::value& value, JsonStyle style = {});
void appendJson(std::string& out, const json::value& value, JsonStyle style = {});
// A JSON string literal of the text; invalid UTF-8 becomes U+FFFD.
std::string jsonQuote(std::string_view text, bool escapeHtml = false);

// Parses one JSON value; trailing non-space text is an error.
Result<json::value> parseJson(std::string_view text);

// Field lookup that prefers the exact key and otherwise accepts a key that
// differs only in ASCII case, as lenient record decoders do.
const json::value* findField(const json::object& object, std::string_view key);

// Key comparison of lenient record decoders: equal, or differing only in ASCII letter case.
bool asciiEqualFold(std::string_view a, std::string_view b);

// Typed reads of a field; nullopt when the field is absent or of another type.
std::optional<std::string> stringField(const json::object& object, std::string_view key);
std::optional<bool> boolField(const json::object& object, std::string_view key);
std::optional<std::int64_t> intField(const json::object& object, std::string_view key);

// A JSON number that is a whole number fitting in int64 (1.0 counts, 1.5 does not).
std::optional<std::int64_t> asInt64(const json::value& value);

}  // namespace kestrune
