#include "media/png_encode.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace kestrune::media {
namespace {

struct Sink {
  std::string* out;
  bool failed;
};

void writeBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->failed) return;
  // No exception may cross libpng; a failed append is reported after the write.
  try {
    sink->out->append(reinterpret_cast<const char*>(data), size);
  } catch (...) {
    sink->failed = true;
  }
}
void flushBytes(png_structp) {}

bool allOpaque(const Image& image) {
  if (image.opaque) return true;
  const std::uint8_t* p = image.pixels.data();
  size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  for (size_t i = 0; i < n; ++i)
    if (p[i * 4 + 3] != 255) return false;
  return true;
}

// Only plain data lives in this frame: libpng leaves it by longjmp.
bool write(png_structp png, png_infop info, const Image& image, bool rgb, const PngOptions& options,
           png_bytep* rows, Sink* sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, writeBytes, flushBytes);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, options.level);
  png_set_compression_strategy(png, options.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, options.filters);
  png_write_info(png, info);
  // Rows stay RGBA in memory; for RGB output libpng drops the fourth byte.
  if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

PngOptions PngOptions::defaults() {
  // Previews are shown once and kept as text in a bounded cache: speed
  // matters more than the last few percent of size.
  return {1, Z_RLE, PNG_FILTER_UP};
}

Result<void> encodePng(const Image& image, std::string& out, const PngOptions& options) {
  if (image.width <= 0 || image.height <= 0) return fail("png: empty image");
  bool rgb = allOpaque(image);
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.row(y));
  out.clear();
  // Room for the worst case up front: growing by doubling would copy and
  // touch fresh memory several times, while reserved but unwritten memory
  // costs nothing.
  size_t raw = (static_cast<size_t>(image.width) * (rgb ? 3 : 4) + 1) * image.height;
  out.reserve(raw + raw / 64 + 4096);
  Sink sink{&out, false};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return fail("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png: cannot create writer");
  }
  bool ok = write(png, info, image, rgb, options, rows.data(), &sink);
  png_destroy_write_struct(&png, &info);
  if (!ok) return fail("png: encode failed");
  if (sink.failed) return fail("png: out of memory");
  return {};
}

}  // namespace kestrune::media
