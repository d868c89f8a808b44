// Test images made on the fly with the formats' own encoders, so that no
// large file is committed and each test shows the image it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/image.h"

namespace kestrune::test {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Every pixel the same colour.
media::Image solidImage(int width, int height, Rgba colour);
// A smooth, opaque pattern that differs from pixel to pixel.
media::Image patternImage(int width, int height);
Rgba pixelAt(const media::Image& image, int x, int y);

std::string pngOf(const media::Image& image);
std::string jpegOf(const media::Image& image, int quality = 90, bool progressive = false);
std::string grayJpeg(int width, int height, std::uint8_t level);
// A CMYK JPEG as Adobe software writes it (inverted values, Adobe marker).
std::string cmykJpeg(int width, int height, std::uint8_t c, std::uint8_t m, std::uint8_t y,
                     std::uint8_t k);
std::string webpOf(const media::Image& image, bool lossless);
// An animation of solid frames of the canvas size, one colour each.
std::string animatedWebpOf(int width, int height, const std::vector<Rgba>& colours);

struct GifFrame {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<std::uint8_t> indices;  // width * height colour indices, row by row
  bool interlace = false;
  int transparent = -1;  // colour index drawn clear, or -1
};
// Palette entries are RGB; the palette size is rounded up to a power of two.
std::string gifOf(int width, int height, const std::vector<Rgba>& palette,
                  const std::vector<GifFrame>& frames);

// Files whose headers declare a size their data does not hold.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height);
std::string gifHeaderOnly(std::uint16_t width, std::uint16_t height);
// A small real JPEG whose frame header was changed to declare this size.
std::string jpegDeclaring(std::uint16_t width, std::uint16_t height);

}  // namespace kestrune::test
