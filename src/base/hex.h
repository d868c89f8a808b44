#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Lower-case hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);

// Bytes of a hexadecimal text (either case); nullopt for odd length or a non-hex digit.
std::optional<std::string> hexDecode(std::string_view hex);

// True when every character is 0-9 or a-f (lower case only).
bool isLowerHex(std::string_view text);

}  // namespace kestrune
