#include "media/scale.h"

#include <vector>

namespace kestrune::media {
namespace {

// Where one destination column or row samples the source: the two nearest
// source indices and the weight of the second in 1/256.
struct Tap {
  std::uint32_t first;  // byte offset (columns) or index (rows)
  std::uint32_t second;
  std::uint32_t weight;  // 0..255
};

// Destination index d maps to source coordinate (d + 0.5) * src / dst - 0.5.
// Before the first centre and past the last one the edge pixel is used alone.
std::vector<Tap> taps(std::int64_t dst, std::int64_t src, std::uint32_t unit) {
  std::vector<Tap> out(static_cast<size_t>(dst));
  for (std::int64_t d = 0; d < dst; ++d) {
    // 16.16 fixed point of the mapped coordinate.
    std::int64_t s = ((2 * d + 1) * src << 16) / (2 * dst) - (1 << 15);
    Tap& t = out[static_cast<size_t>(d)];
    if (s < 0) {
      t = {0, 0, 0};
      continue;
    }
    std::int64_t s0 = s >> 16;
    if (s0 + 1 > src - 1) {
      auto last = static_cast<std::uint32_t>(src - 1) * unit;
      t = {last, last, 0};
      continue;
    }
    t = {static_cast<std::uint32_t>(s0) * unit, static_cast<std::uint32_t>(s0 + 1) * unit,
         static_cast<std::uint32_t>((s & 0xffff) >> 8)};
  }
  return out;
}

}  // namespace

Size fitInto(std::int64_t width, std::int64_t height, std::int64_t box) {
  if (width <= box && height <= box) return {width, height};
  if (width < height) {
    std::int64_t w = width * box / height;
    return {w < 1 ? 1 : w, box};
  }
  std::int64_t h = height * box / width;
  return {box, h < 1 ? 1 : h};
}

void scaleApproxBilinear(const Image& src, Image& dst) {
  auto cols = taps(dst.width, src.width, 4);
  auto rows = taps(dst.height, src.height, 1);
  bool opaque = src.opaque;
  for (int dy = 0; dy < dst.height; ++dy) {
    const Tap& ty = rows[static_cast<size_t>(dy)];
    const std::uint8_t* r0 = src.row(static_cast<int>(ty.first));
    const std::uint8_t* r1 = src.row(static_cast<int>(ty.second));
    std::uint32_t wy1 = ty.weight, wy0 = 256 - wy1;
    std::uint8_t* out = dst.row(dy);
    for (int dx = 0; dx < dst.width; ++dx, out += 4) {
      const Tap& tx = cols[static_cast<size_t>(dx)];
      const std::uint8_t* p00 = r0 + tx.first;
      const std::uint8_t* p10 = r0 + tx.second;
      const std::uint8_t* p01 = r1 + tx.first;
      const std::uint8_t* p11 = r1 + tx.second;
      std::uint32_t wx1 = tx.weight, wx0 = 256 - wx1;
      if (opaque || (p00[3] & p10[3] & p01[3] & p11[3]) == 255) {
        for (int c = 0; c < 3; ++c) {
          std::uint32_t top = p00[c] * wx0 + p10[c] * wx1;
          std::uint32_t bottom = p01[c] * wx0 + p11[c] * wx1;
          out[c] = static_cast<std::uint8_t>((top * wy0 + bottom * wy1 + (1u << 15)) >> 16);
        }
        out[3] = 255;
        continue;
      }
      // Weights of the four pixels in 1/65536, each scaled by its alpha.
      std::uint64_t w00 = std::uint64_t{wx0 * wy0} * p00[3],
                    w10 = std::uint64_t{wx1 * wy0} * p10[3];
      std::uint64_t w01 = std::uint64_t{wx0 * wy1} * p01[3],
                    w11 = std::uint64_t{wx1 * wy1} * p11[3];
      std::uint64_t alpha = w00 + w10 + w01 + w11;  // 255 * 65536 at most
      if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        std::uint64_t sum = w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c];
        out[c] = static_cast<std::uint8_t>((sum + alpha / 2) / alpha);
      }
      out[3] = static_cast<std::uint8_t>((alpha + (1u << 15)) >> 16);
    }
  }
  dst.opaque = opaque;
}

}  // namespace kestrune::media
