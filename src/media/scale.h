// Fitting an image into a bounding box with approximate bilinear scaling.
#pragma once

#include <cstdint>

#include "media/image.h"

namespace kestrune::media {

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size that fits width x height into box x box keeping the aspect ratio
// (integer division, each side at least 1); images that fit keep their size.
Size fitInto(std::int64_t width, std::int64_t height, std::int64_t box);

// Draws the whole of src into dst, whose size the caller has set, replacing
// dst's pixels. Each destination pixel is the bilinear blend of the four
// source pixels nearest to its centre mapped into the source; nothing is
// averaged over the larger area that a destination pixel covers. Colours are
// blended weighted by alpha, so a transparent neighbour lends no colour.
void scaleApproxBilinear(const Image& src, Image& dst);

}  // namespace kestrune::media
