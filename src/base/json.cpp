/*
 * Writes Boost.JSON values as text, parses text under a nesting limit, and reads typed fields from
 * objects. Output goes through one recursive writer that appends to the caller's string, with
 * strings and keys sharing the same quoting routine. The field readers share one lookup, which
 * tries the exact key before ignoring case, and they report a missing field and a wrong type alike
 * as nullopt.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace kestrune {

namespace {

// Copies text between quotes, handling ASCII byte by byte and other characters as whole UTF-8
// sequences. The result is valid UTF-8 even when the input is not.
void appendQuoted(std::string& out, std::string_view s, bool html) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('\\');
        switch (c) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '\n': out.push_back('n'); break;
          case '\r': out.push_back('r'); break;
          case '\t': out.push_back('t'); break;
          default:
            out += "u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s.substr(i));
    // Zero means no valid sequence starts here. Only one byte is skipped, so good text right after
    // a bad byte survives.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them so the text
    // stays safe inside a script.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Very small and very large magnitudes use an exponent; zero is kept out because it would
  // otherwise count as very small. The bounds also keep the fixed form well within the 64-byte
  // buffer.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest text that reads back as the same double. A
  // whole value has no decimal point, so 5.0 is written "5".
  r = std::to_chars(buf, buf + sizeof buf, d,
                    sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // Exponents are written without leading zeros: "1e-07" becomes "1e-7".
    auto e = s.find('e');
    size_t digits = e + 2;  // past 'e' and its sign
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  out += s;
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// depth is the level of the value itself: children are indented at depth + 1 and the closing
// bracket at depth. With indent 2, a nested array at depth 1 has its items four spaces in and its
// bracket two.
void write(std::string& out, const json::value& v, const JsonStyle& st, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: appendQuoted(out, v.get_string(), st.escapeHtml); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      // Empty containers stay on one line even in the indented form.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : a) {
        if (!first) out.push_back(',');
        first = false;
        if (st.indent) newline(out, st.indent, depth + 1);
        write(out, item, st, depth + 1);
      }
      if (st.indent) newline(out, st.indent, depth);
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (st.indent) newline(out, st.indent, depth + 1);
        appendQuoted(out, kv.key(), st.escapeHtml);
        out.push_back(':');
        if (st.indent) out.push_back(' ');
        write(out, kv.value(), st, depth + 1);
      }
      if (st.indent) newline(out, st.indent, depth);
      out.push_back('}');
      break;
    }
  }
}


}  // namespace

// Only A-Z are folded; bytes outside ASCII must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void appendJson(std::string& out, const json::value& value, JsonStyle style) {
  write(out, value, style, 0);
}

std::string toJson(const json::value& value, JsonStyle style) {
  std::string out;
  write(out, value, style, 0);
  return out;
}

std::string jsonQuote(std::string_view text, bool escapeHtml) {
  std::string out;
  appendQuoted(out, text, escapeHtml);
  return out;
}

Result<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opt;
  // Deeper nesting is an error, which also bounds the recursion when a parsed value is written
  // back.
  opt.max_depth = 64;
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) return fail("invalid JSON: " + ec.message());
  return v;
}

// Returns a pointer into the object, valid only while the object lives and is not changed. If
// several keys differ from the wanted one only in case, the first in insertion order wins.
const json::value* findField(const json::object& object, std::string_view key) {
  if (auto* v = object.if_contains(key)) return v;
  for (const auto& kv : object)
    if (asciiEqualFold(kv.key(), key)) return &kv.value();
  return nullptr;
}

std::optional<std::string> stringField(const json::object& object, std::string_view key) {
  const auto* v = findField(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<bool> boolField(const json::object& object, std::string_view key) {
  const auto* v = findField(object, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// Accepts all three number kinds of Boost.JSON, since a whole number may have been parsed as any
// of them, such as 1e3 as a double.
std::optional<std::int64_t> asInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The bounds lie just inside the int64 range, which ends near 9.223e18, so the cast cannot
    // overflow. NaN fails the first test because it is unequal to itself, and infinities fail the
    // range test.
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> intField(const json::object& object, std::string_view key) {
  const auto* v = findField(object, key);
  if (!v) return std::nullopt;
  return asInt64(*v);
}

}  // namespace kestrune
