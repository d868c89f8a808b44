#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view text);

// The longest prefix of at most maxBytes bytes that does not end inside a
// multi-byte character. Only the cut is adjusted; earlier bytes are kept as they are.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

// Replaces each invalid byte sequence with U+FFFD.
std::string toValidUtf8(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of text, or 0 when it is invalid.
size_t utf8SequenceLength(std::string_view text);

}  // namespace kestrune
