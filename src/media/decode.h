// Sniffing, header reading and decoding of PNG, JPEG, GIF and WebP.
//
// The format is told by content, never by file name. Headers are read
// without decoding pixels so that the caller can refuse an image by its
// declared size before anything large is allocated; the decoders then trust
// that size no further than the file lets them (a frame that claims more than
// its canvas, a stream that ends early, are errors).
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace kestrune::media {

// The format that the leading bytes announce, if it is one of the four.
std::optional<ImageFormat> sniffFormat(std::string_view bytes);

// Format and declared size. Fails for other formats and for headers that
// cannot be read.
Result<ImageHeader> readImageHeader(std::string_view bytes);

struct DecodeOptions {
  // A decoder that can decode at a reduced scale (JPEG) may do so as long as
  // the result stays at least this large in both directions; 0 asks for the
  // full size.
  int minWidth = 0;
  int minHeight = 0;
};

// Decodes into out, re-using its storage. GIF: the first frame, drawn on its
// logical screen. Animated WebP: the first frame on its canvas.
Result<void> decodeImage(std::string_view bytes, const ImageHeader& header,
                         const DecodeOptions& options, Image& out);

// One decoder per format; decodeImage picks by header.format.
Result<void> decodePng(std::string_view bytes, const ImageHeader& header, Image& out);
Result<void> decodeJpeg(std::string_view bytes, const ImageHeader& header,
                        const DecodeOptions& options, Image& out);
Result<void> decodeGif(std::string_view bytes, const ImageHeader& header, Image& out);
Result<void> decodeWebp(std::string_view bytes, const ImageHeader& header, Image& out);

// Header readers, used by readImageHeader once the format is known.
Result<ImageHeader> readJpegHeader(std::string_view bytes);
Result<ImageHeader> readWebpHeader(std::string_view bytes);

}  // namespace kestrune::media
