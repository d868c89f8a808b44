// ASCII character classes and case, independent of the C locale (which the
// desktop framework sets from the environment): what protocols, addresses
// and headers mean by "space" and "lower case".
#pragma once

#include <string>
#include <string_view>

namespace kestrune::ascii {

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Space or tab: the optional white space of HTTP headers.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

// text without isSpace characters at either end.
constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// text without spaces and tabs at either end.
constexpr std::string_view trimBlank(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace kestrune::ascii
