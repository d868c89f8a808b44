/*
 * Builds small encoded images in memory for the media tests. Raw pictures come from solidImage and
 * patternImage, and the encoders turn them, or a plain level or palette, into the bytes of a file
 * returned as a std::string. PNG, GIF and WebP builders throw when they notice that encoding
 * failed, so a broken fixture is not mistaken for a decoder error. The last three functions
 * instead put together or alter headers by hand, to declare a size that the data does not back up.
 * Buffers allocated by the C libraries are copied into the string and then released with the call
 * that belongs to them.
 */
#include "media/image_fixtures.h"

#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "media/png_encode.h"

namespace kestrune::test {

media::Image solidImage(int width, int height, Rgba colour) {
  media::Image image;
  image.reset(width, height);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels.data()[i] = colour.r;
    image.pixels.data()[i + 1] = colour.g;
    image.pixels.data()[i + 2] = colour.b;
    image.pixels.data()[i + 3] = colour.a;
  }
  // Only an alpha of exactly 255 counts as opaque. The flag has to agree with the pixels, as tests
  // expect RGB or RGBA output accordingly.
  image.opaque = colour.a == 255;
  return image;
}

media::Image patternImage(int width, int height) {
  media::Image image;
  image.reset(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      // Red runs from 0 at the left edge to 255 at the right: in a width of 31, x = 15 gives 15 *
      // 255 / 30 = 127. A width of 1 divides by 1 rather than by 0. Green does the same from top
      // to bottom.
      row[x * 4] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      // Blue wraps round after 255, so it still changes between neighbours when the picture is
      // wider than the other ramps can resolve.
      row[x * 4 + 2] = static_cast<std::uint8_t>((x + y) & 255);
      row[x * 4 + 3] = 255;
    }
  }
  image.opaque = true;
  return image;
}

// x and y must lie inside the image; nothing is checked here.
Rgba pixelAt(const media::Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::string pngOf(const media::Image& image) {
  std::string out;
  // The encoder is the one under media, not a library call in this fixture, so PNG tests depend on
  // it as well as on the decoder.
  if (!media::encodePng(image, out)) throw std::runtime_error("png fixture");
  return out;
}

namespace {

// Owns one libjpeg compressor and its output buffer. The constructor sets the defaults, the caller
// may then adjust cinfo, and write runs the compression. cinfo keeps pointers to err, buffer and
// size, so an object must stay where it was made.
struct JpegWriter {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegWriter(int width, int height, int components, J_COLOR_SPACE space) {
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it. The standard handler ends the process on a fatal error.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    // Reads in_color_space to choose its settings, so it comes after that field and before any
    // change a caller makes.
    jpeg_set_defaults(&cinfo);
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&cinfo);
    // With a null buffer at the start, jpeg_mem_dest has libjpeg allocate the memory, and
    // jpeg_destroy_compress does not free it.
    std::free(buffer);
  }
  std::string write(const std::uint8_t* pixels, size_t stride) {
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the next
    // row. The cast is needed because libjpeg takes non-const rows.
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * cinfo.next_scanline);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // buffer and size are final only after jpeg_finish_compress has flushed the output.
    return std::string(reinterpret_cast<char*>(buffer), size);
  }
};

}  // namespace

std::string jpegOf(const media::Image& image, int quality, bool progressive) {
  // The RGBA input space is an extension of libjpeg-turbo. JPEG stores no alpha, so that channel
  // is dropped.
  JpegWriter w(image.width, image.height, 4, JCS_EXT_RGBA);
  jpeg_set_quality(&w.cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&w.cinfo);
  return w.write(image.pixels.data(), image.stride());
}

std::string grayJpeg(int width, int height, std::uint8_t level) {
  JpegWriter w(width, height, 1, JCS_GRAYSCALE);
  std::vector<std::uint8_t> rows(static_cast<size_t>(width) * static_cast<size_t>(height), level);
  return w.write(rows.data(), static_cast<size_t>(width));
}

std::string cmykJpeg(int width, int height, std::uint8_t c, std::uint8_t m, std::uint8_t y,
                     std::uint8_t k) {
  JpegWriter w(width, height, 4, JCS_CMYK);
  jpeg_set_colorspace(&w.cinfo, JCS_CMYK);
  // Set after jpeg_set_colorspace, which writes this field too.
  w.cinfo.write_Adobe_marker = TRUE;
  std::vector<std::uint8_t> rows(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < rows.size(); i += 4) {
    // The arguments are amounts of ink, the stored values their inverse: no ink is written as 255
    // and full ink as 0.
    rows[i] = static_cast<std::uint8_t>(255 - c);
    rows[i + 1] = static_cast<std::uint8_t>(255 - m);
    rows[i + 2] = static_cast<std::uint8_t>(255 - y);
    rows[i + 3] = static_cast<std::uint8_t>(255 - k);
  }
  return w.write(rows.data(), static_cast<size_t>(width) * 4);
}

std::string webpOf(const media::Image& image, bool lossless) {
  std::uint8_t* out = nullptr;
  size_t size = lossless ? WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height,
                                                  static_cast<int>(image.stride()), &out)
                         : WebPEncodeRGBA(image.pixels.data(), image.width, image.height,
                                          static_cast<int>(image.stride()), 90, &out);
  // libwebp returns a size of 0 when encoding fails. On success the memory is its own and goes
  // back through WebPFree.
  if (!size) throw std::runtime_error("webp fixture");
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string animatedWebpOf(int width, int height, const std::vector<Rgba>& colours) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const auto& colour : colours) {
    media::Image frame = solidImage(width, height, colour);
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Has to be set before the import, which then stores ARGB, the form lossless coding works on,
    // rather than converting to YUV.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPPictureImportRGBA(&picture, frame.pixels.data(), static_cast<int>(frame.stride()));
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame closes the animation, and its timestamp gives the last frame a duration. Two
  // colours are added at 0 and 100, and the end is at 200.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder, &data)) throw std::runtime_error("animated webp fixture");
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return bytes;
}

namespace {

// Output callback of giflib. UserData is the string passed to EGifOpen, and returning the full
// size tells giflib that everything was written.
int appendGif(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), size);
  return size;
}

}  // namespace

std::string gifOf(int width, int height, const std::vector<Rgba>& palette,
                  const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendGif, &err);
  if (!gif) throw std::runtime_error("gif fixture");
  // GIF colour tables hold a power of two entries, at least 2. Five colours give a table of 8,
  // whose last three entries stay black.
  int count = 2;
  while (count < static_cast<int>(palette.size())) count *= 2;
  std::vector<GifColorType> colours(static_cast<size_t>(count));
  for (size_t i = 0; i < palette.size(); ++i)
    colours[i] = {palette[i].r, palette[i].g, palette[i].b};
  ColorMapObject* map = GifMakeMapObject(count, colours.data());
  // Selects GIF89a, the version that has the graphics control extension used below. It must be set
  // before the screen descriptor, which writes the signature.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  for (const auto& frame : frames) {
    if (frame.transparent >= 0) {
      // The 1 is the flag that says a transparent index is present, and the two zeros are the
      // delay. The block applies to the image that follows, so it is written before the image
      // descriptor.
      GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(frame.transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace,
                     nullptr);
    // frame.indices must hold width * height entries, since each call reads one full row from it.
    auto line = [&](int y) {
      EGifPutLine(gif, const_cast<GifPixelType*>(frame.indices.data() + y * frame.width),
                  frame.width);
    };
    if (frame.interlace) {
      // giflib writes lines in the order it is given them, so the four passes are made here. For a
      // height of 8 the rows go out as 0, then 4, then 2 and 6, then 1, 3, 5 and 7.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < frame.height; y += kStep[pass]) line(y);
    } else {
      for (int y = 0; y < frame.height; ++y) line(y);
    }
  }
  // Closing writes the end of the file through the callback, so out is complete only after this.
  // The map is freed separately because giflib keeps its own copy.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    // Most significant byte first, as PNG wants it: 300 becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  // The explicit length of 5 keeps the zero bytes, which would otherwise end the string. With two
  // sizes of 4 bytes that makes the 13 written as the chunk length. The checksum covers the type
  // and the data but not the length.
  std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n" + be32(13) + chunk;
  out += be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  // The start of a zlib stream that ends long before the image does.
  std::string idat = "IDAT" + std::string("\x78\x9c\x63\x00", 4);
  out += be32(4) + idat;
  out += be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uInt>(idat.size()))));
  out += be32(0) + "IEND" + be32(0xae426082u);
  return out;
}

std::string gifHeaderOnly(std::uint16_t width, std::uint16_t height) {
  std::string out = "GIF89a";
  // GIF stores sizes with the low byte first: 300 becomes 2C 01.
  out += static_cast<char>(width & 255);
  out += static_cast<char>(width >> 8);
  out += static_cast<char>(height & 255);
  out += static_cast<char>(height >> 8);
  out += std::string("\x00\x00\x00", 3);
  out += ",\x00\x00\x00\x00";
  return out;
}

std::string jpegDeclaring(std::uint16_t width, std::uint16_t height) {
  std::string bytes = grayJpeg(16, 16, 128);
  // FF C0 marks a baseline frame header, so this depends on grayJpeg not writing a progressive
  // file, which uses another marker.
  auto sof = bytes.find("\xff\xc0");
  if (sof == std::string::npos) throw std::runtime_error("jpeg fixture without SOF0");
  // FF C0, length (2), precision (1), height (2), width (2)
  bytes[sof + 5] = static_cast<char>(height >> 8);
  // Height comes before width in this header, high byte first: 4000 is written as 0F A0. The
  // compressed data stays that of 16 x 16 pixels.
  bytes[sof + 6] = static_cast<char>(height & 255);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width & 255);
  return bytes;
}

}  // namespace kestrune::test
