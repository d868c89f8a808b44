#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kestrune {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table look-up per half of a
// 3-byte group, which keeps megabyte-sized previews cheap to encode.
constexpr std::array<std::uint16_t, 4096> makePairs() {
  std::array<std::uint16_t, 4096> pairs{};
  for (unsigned i = 0; i < 4096; ++i) {
    auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
    auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
    // Stored in memory order (first character first) on little-endian machines.
    pairs[i] = static_cast<std::uint16_t>(hi | lo << 8);
  }
  return pairs;
}
constexpr auto kPairs = makePairs();

}  // namespace

void base64EncodeTo(std::string_view bytes, char* out) {
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::uint16_t a = kPairs[v >> 12], b = kPairs[v & 0xfff];
    out[0] = static_cast<char>(a & 0xff);
    out[1] = static_cast<char>(a >> 8);
    out[2] = static_cast<char>(b & 0xff);
    out[3] = static_cast<char>(b >> 8);
    out += 4;
  }
  if (size_t rest = n - i) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

std::string base64Encode(std::string_view bytes) {
  // Not resize_and_overwrite: libstdc++ 12 gives the string its whole new
  // capacity as size when it grows out of the small-string buffer (16 to 30
  // characters come back as 30).
  std::string out(base64EncodedSize(bytes.size()), '\0');
  base64EncodeTo(bytes, out.data());
  return out;
}

}  // namespace kestrune
