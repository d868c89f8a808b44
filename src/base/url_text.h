// Percent-encoding as URL query components and URI components use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Decodes a query component: "%XX" escapes are decoded and "+" reads as a
// space. nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view text);

// Encodes a query component: unreserved bytes stay, a space becomes "+",
// everything else "%XX" (upper-case digits).
std::string queryEscape(std::string_view text);

// Encodes like JavaScript's encodeURIComponent: A-Z a-z 0-9 and -_.!~*'()
// stay, every other byte becomes "%XX".
std::string uriComponentEscape(std::string_view text);

}  // namespace kestrune
