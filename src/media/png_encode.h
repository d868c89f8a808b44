// PNG encoding of RGBA images.
#pragma once

#include <string>

#include "base/error.h"
#include "media/image.h"

namespace kestrune::media {

struct PngOptions {
  // zlib level and strategy, and libpng's filter set (PNG_FILTER_* bits).
  int level;
  int strategy;
  int filters;
  static PngOptions defaults();
};

// Appends nothing: out is replaced by the PNG. An image whose alpha is 255
// everywhere is written as RGB, which is smaller and faster to compress.
Result<void> encodePng(const Image& image, std::string& out,
                       const PngOptions& options = PngOptions::defaults());

}  // namespace kestrune::media
