// WebP through libwebp. An animated file is drawn as its first frame on a
// clear canvas, which is what the first frame of the animation shows.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "media/decode.h"

namespace kestrune::media {

Result<ImageHeader> readWebpHeader(std::string_view bytes) {
  WebPBitstreamFeatures features{};
  auto status =
      WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return fail("webp: unreadable header");
  return ImageHeader{ImageFormat::webp, features.width, features.height};
}

Result<void> decodeWebp(std::string_view bytes, const ImageHeader& header, Image& out) {
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  // Parsed again because readWebpHeader passes on only the size, while the animation and alpha
  // flags are needed below.
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return fail("webp: unreadable header");
  // renderPreview checks its pixel limit against header, so an image of another size would escape
  // that check.
  if (features.width != header.width || features.height != header.height)
    return fail("webp: size differs from header");
  out.reset(features.width, features.height);

  if (!features.has_animation) {
    out.opaque = !features.has_alpha;
    if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(),
                            static_cast<int>(out.stride())))
      return fail("webp: decode failed");
    return {};
  }

  // WebPData only points at bytes and the demuxer reads from there, so bytes must stay alive until
  // WebPDemuxDelete.
  WebPData whole{data, bytes.size()};
  WebPDemuxer* demux = WebPDemux(&whole);
  if (!demux) return fail("webp: malformed animation");
  WebPIterator frame{};
  // Frame numbers start at 1; 0 would ask for the last frame.
  bool found = WebPDemuxGetFrame(demux, 1, &frame) != 0;
  // From here on failures are stored in result instead of returned, so that the iterator and the
  // demuxer are released below.
  Result<void> result;
  if (!found) {
    result = fail("webp: animation without frames");
  } else if (frame.x_offset < 0 || frame.y_offset < 0 ||
             frame.x_offset + frame.width > features.width ||
             frame.y_offset + frame.height > features.height) {
    result = fail("webp: frame bounds larger than image bounds");
  } else {
    // The frame may cover only part of the canvas; the rest has to be transparent.
    std::memset(out.pixels.data(), 0, out.pixels.size());
    // With a stride of 400, a frame at x 10, y 2 starts at byte 2 * 400 + 10 * 4 = 840. The bounds
    // tests above keep this inside the buffer, and decoding with the canvas stride puts each frame
    // row in its canvas row.
    size_t offset = static_cast<size_t>(frame.y_offset) * out.stride() +
                    static_cast<size_t>(frame.x_offset) * 4;
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, out.pixels.data() + offset,
                            out.pixels.size() - offset, static_cast<int>(out.stride())))
      result = fail("webp: decode failed");
    out.opaque = false;
  }
  if (found) WebPDemuxReleaseIterator(&frame);
  WebPDemuxDelete(demux);
  return result;
}

}  // namespace kestrune::media
