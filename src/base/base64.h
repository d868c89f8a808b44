// Standard Base64 (RFC 4648 alphabet, with "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

constexpr size_t base64EncodedSize(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes base64EncodedSize(bytes.size()) characters to out.
void base64EncodeTo(std::string_view bytes, char* out);

std::string base64Encode(std::string_view bytes);

}  // namespace kestrune
