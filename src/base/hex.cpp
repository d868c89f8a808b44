/*
 * Converts bytes to lower-case hexadecimal text and back, and checks text for that form.
 */
#include "base/hex.h"

namespace kestrune {

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte above 0x7f could be negative and index outside the table.
    auto b = static_cast<unsigned char>(bytes[i]);
    // The high half comes first: 0xAF gives 10 and 15, written "af".
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 << 4 | 10, which is 74.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Empty text passes, so callers that need a certain length must check it themselves.
bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kestrune
