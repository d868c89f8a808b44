/*
 * Parses a Content-Disposition value and picks the file name out of it. The consume functions take
 * a string_view by reference and cut off what they have read, so the caller's view marks the
 * position. dispositionFilename first checks the disposition type, then collects the parameters
 * into two maps, and chooses the name only after the whole header has parsed. The name comes back
 * decoded but otherwise unchanged, path separators included, so a caller must clean it before
 * using it as a file name.
 */
#include "artifacts/content_disposition.h"

#include <map>

namespace kestrune::artifacts {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isSpecial(c);
}

std::string_view trimLeft(std::string_view v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  return v;
}

// Cuts the longest run of token characters off the front of v; when the first character is not
// one, the result is empty and v stays as it was.
std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto token = consumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // Only an unescaped quote gets here, since an escaped one is consumed together with its
    // backslash below.
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    // A backslash quotes only a special character; before anything else it
    // is kept, as in Windows paths that some servers send unescaped.
    if (c == '\\' && i + 1 < v.size() && isSpecial(v[i + 1])) c = v[++i];
    out += c;
  }
  return std::nullopt;  // unterminated
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // An escape needs two more characters: in "%e6" i + 2 is 2 of 3 and passes, in "%e" it is 2 of
    // 2 and fails.
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "e6" this is 14 << 4 | 6, the byte 0xe6.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-value
std::optional<std::string> decodeExtended(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  // The language between the two quotes may be empty and is dropped: in UTF-8''a.pdf the quotes
  // are at 5 and 6 and the value starts at 7.
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  std::string_view encoded = v.substr(second + 1);
  if (encoded.empty()) return std::nullopt;
  return percentDecode(encoded);
}

}  // namespace

std::optional<std::string> dispositionFilename(std::string_view header) {
  std::string_view v = header;
  std::string_view type = v.substr(0, v.find(';'));
  // What is left is empty or starts at the semicolon, which is what each round of the loop
  // expects.
  v.remove_prefix(type.size());
  // The disposition type: a token, or type/subtype as media types have.
  while (!type.empty() && isSpace(type.back())) type.remove_suffix(1);
  type = trimLeft(type);
  auto head = consumeToken(type);
  if (head.empty()) return std::nullopt;
  if (!type.empty()) {
    if (type.front() != '/') return std::nullopt;
    type.remove_prefix(1);
    if (consumeToken(type).empty() || !type.empty()) return std::nullopt;
  }

  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<std::string, std::string>> extended;
  for (;;) {
    v = trimLeft(v);
    if (v.empty()) break;
    // rest runs ahead while v stays at the start of the parameter, so a failure can still look at
    // everything that was left.
    std::string_view rest = v;
    // ; name = value
    bool parsed = false;
    std::string key;
    std::optional<std::string> value;
    if (rest.front() == ';') {
      rest = trimLeft(rest.substr(1));
      key = lower(consumeToken(rest));
      if (!key.empty()) {
        rest = trimLeft(rest);
        if (!rest.empty() && rest.front() == '=') {
          rest = trimLeft(rest.substr(1));
          value = consumeValue(rest);
          parsed = value.has_value();
        }
      }
    }
    if (!parsed) {
      // Trailing semicolons are tolerated; anything else is malformed.
      std::string_view tail = v;
      while (!tail.empty() && isSpace(tail.back())) tail.remove_suffix(1);
      // "inline;" ends here with one lone semicolon, while "inline;;" is refused.
      if (tail == ";") break;
      return std::nullopt;
    }
    // The part before the star groups the pieces: filename*1* goes into extended["filename"] under
    // its full key.
    auto star = key.find('*');
    auto& map = star == std::string::npos ? plain : extended[key.substr(0, star)];
    if (auto found = map.find(key); found != map.end() && found->second != *value)
      return std::nullopt;  // the same parameter twice with different values
    map[key] = *value;
    v = rest;
  }

  std::optional<std::string> name;
  if (auto found = plain.find("filename"); found != plain.end()) name = found->second;
  if (auto pieces = extended.find("filename"); pieces != extended.end()) {
    auto& parts = pieces->second;
    if (auto single = parts.find("filename*"); single != parts.end()) {
      // A value that does not decode leaves the plain name in place, and the numbered pieces are
      // not consulted.
      if (auto decoded = decodeExtended(single->second)) name = *decoded;
    } else {
      // filename*0, filename*1*, ...: continued pieces, the first may be encoded.
      std::string joined;
      bool any = false;
      for (int n = 0;; ++n) {
        // Pieces are looked up by number, so their order in the header does not matter and the
        // first gap ends the name.
        std::string simple = "filename*" + std::to_string(n);
        if (auto part = parts.find(simple); part != parts.end()) {
          joined += part->second;
          any = true;
          continue;
        }
        auto encoded = parts.find(simple + "*");
        if (encoded == parts.end()) break;
        any = true;
        // Only piece 0 carries the charset and language; later encoded pieces are bare percent
        // text. With filename*0*=UTF-8''a%20 and filename*1=b.txt the name is "a b.txt".
        auto decoded = n == 0 ? decodeExtended(encoded->second) : percentDecode(encoded->second);
        if (decoded) joined += *decoded;
      }
      if (any) name = joined;
    }
  }
  if (!name || name->empty()) return std::nullopt;
  return name;
}

}  // namespace kestrune::artifacts
