// Image files from anywhere: sniffing, header reading, each of the four
// decoders (full size and, for JPEG, reduced), scaling and the preview
// pipeline. Whatever decodes must have the size its header declared.
#include "fuzz_check.h"
#include "media/decode.h"
#include "media/preview.h"
#include "media/scale.h"

using namespace kestrune;

namespace {

// Larger images are covered by the tests; here they would only make each
// run slow without reaching other code.
constexpr std::int64_t kFuzzPixels = 1 << 22;

media::PreviewScratch scratch;
media::Image image, scaled;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view bytes = fuzz::bytes(data, size);
  auto format = media::sniffFormat(bytes);
  auto header = media::readImageHeader(bytes);
  if (!header) return 0;
  FUZZ_CHECK(format && *format == header->format);
  if (!media::withinPixelLimit(header->width, header->height) ||
      header->width * header->height > kFuzzPixels)
    return 0;

  if (media::decodeImage(bytes, *header, {}, image)) {
    FUZZ_CHECK(image.width == header->width && image.height == header->height);
    FUZZ_CHECK(image.pixels.size() == static_cast<size_t>(image.width) * image.height * 4);
  }
  media::Size target = media::fitInto(header->width, header->height, 97);
  media::DecodeOptions reduced{static_cast<int>(target.width), static_cast<int>(target.height)};
  if (media::decodeImage(bytes, *header, reduced, image)) {
    FUZZ_CHECK(image.width >= target.width && image.height >= target.height);
    FUZZ_CHECK(image.width <= header->width && image.height <= header->height);
    scaled.reset(static_cast<int>(target.width), static_cast<int>(target.height));
    media::scaleApproxBilinear(image, scaled);
  }

  auto preview = media::renderPreview(bytes, scratch);
  if (preview) {
    FUZZ_CHECK(preview->width >= 1 && preview->width <= media::kPreviewBox);
    FUZZ_CHECK(preview->height >= 1 && preview->height <= media::kPreviewBox);
    FUZZ_CHECK(preview->dataUrl->starts_with(media::kPngDataUrlPrefix));
  }
  return 0;
}
