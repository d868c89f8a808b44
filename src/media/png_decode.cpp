// PNG through libpng's simplified reading interface, which converts every
// colour type and bit depth (palette, grey, 16-bit, tRNS) to 8-bit RGBA.
#include <png.h>

#include "media/decode.h"

namespace kestrune::media {

Result<void> decodePng(std::string_view bytes, const ImageHeader& header, Image& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("png: ") + image.message);
  if (image.width != header.width || image.height != header.height) {
    png_image_free(&image);
    return fail("png: size differs from header");
  }
  bool opaque = (image.format & PNG_FORMAT_FLAG_ALPHA) == 0;
  image.format = PNG_FORMAT_RGBA;
  out.reset(static_cast<int>(image.width), static_cast<int>(image.height));
  out.opaque = opaque;
  // finish_read frees the reader on success and on failure.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(),
                             static_cast<png_int_32>(out.stride()), nullptr))
    return fail(std::string("png: ") + image.message);
  return {};
}

}  // namespace kestrune::media
