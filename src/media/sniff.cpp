/*
 * Recognises an image format from its leading bytes, reads the dimensions without decoding pixels,
 * and routes decoding to the matching decoder. readImageHeader sniffs first, and the PNG and GIF
 * readers here rely on that instead of testing the signature again. decodeImage goes by the format
 * stored in the header, so the header must come from the same bytes.
 */
#include <cstring>

#include "media/decode.h"

namespace kestrune::media {
namespace {

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened before the shift: 128 or more shifted by 24 as an int would reach the
  // sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le16(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}

Result<ImageHeader> readPngHeader(std::string_view bytes) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The height ends at byte 24. The size test comes first because the other two read through p.
  if (bytes.size() < 24 || be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0)
    return fail("png: missing IHDR");
  return ImageHeader{ImageFormat::png, be32(p + 16), be32(p + 20)};
}

Result<ImageHeader> readGifHeader(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 13) return fail("gif: short logical screen descriptor");
  // The sizes are little-endian: bytes 0x40 0x01 give 64 + 256 = 320.
  return ImageHeader{ImageFormat::gif, le16(p + 6), le16(p + 8)};
}

}  // namespace

std::string_view formatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "png";
    case ImageFormat::jpeg:
      return "jpeg";
    case ImageFormat::gif:
      return "gif";
    case ImageFormat::webp:
      return "webp";
  }
  return "unknown";
}

std::optional<ImageFormat> sniffFormat(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (b.starts_with("\xff\xd8")) return ImageFormat::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::gif;
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are not compared. The size test also
  // keeps substr from throwing on short input.
  if (b.size() >= 15 && b.starts_with("RIFF") && b.substr(8, 7) == "WEBPVP8")
    return ImageFormat::webp;
  return std::nullopt;
}

Result<ImageHeader> readImageHeader(std::string_view bytes) {
  auto format = sniffFormat(bytes);
  if (!format) return fail("not a PNG, JPEG, GIF or WebP image");
  switch (*format) {
    case ImageFormat::png:
      return readPngHeader(bytes);
    case ImageFormat::jpeg:
      return readJpegHeader(bytes);
    case ImageFormat::gif:
      return readGifHeader(bytes);
    case ImageFormat::webp:
      return readWebpHeader(bytes);
  }
  return fail("unknown image format");
}

Result<void> decodeImage(std::string_view bytes, const ImageHeader& header,
                         const DecodeOptions& options, Image& out) {
  switch (header.format) {
    case ImageFormat::png:
      return decodePng(bytes, header, out);
    case ImageFormat::jpeg:
      // JPEG alone receives the options; the other decoders are not told the target size.
      return decodeJpeg(bytes, header, options, out);
    case ImageFormat::gif:
      return decodeGif(bytes, header, out);
    case ImageFormat::webp:
      return decodeWebp(bytes, header, out);
  }
  return fail("unknown image format");
}

}  // namespace kestrune::media
