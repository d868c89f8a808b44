/*
 * Turns the bytes of an image file into a PNG data URL: header check, decode, scaling where
 * needed, PNG encoding, then base64. The intermediate results land in the caller's PreviewScratch
 * and feed the next step, so one scratch must not serve two renders at once. The finished URL gets
 * its own string because it outlives the scratch contents.
 */
#include "media/preview.h"

#include "base/base64.h"
#include "media/decode.h"
#include "media/png_encode.h"
#include "media/scale.h"

namespace kestrune::media {
namespace {

using Clock = std::chrono::steady_clock;

// Adds the time from construction to scope exit to one field, so a step that returns early with a
// failure is counted too. With times null the clock is not read.
class Stage {
 public:
  Stage(PreviewStageTimes* times, std::chrono::nanoseconds PreviewStageTimes::*field)
      : times_(times), field_(field), start_(times ? Clock::now() : Clock::time_point()) {}
  ~Stage() {
    if (times_) times_->*field_ += Clock::now() - start_;
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  PreviewStageTimes* times_;
  std::chrono::nanoseconds PreviewStageTimes::*field_;
  Clock::time_point start_;
};

}  // namespace

bool withinPixelLimit(std::int64_t width, std::int64_t height) {
  // Dividing avoids an overflowing width * height, and height is tested first so the divisor is
  // never zero. At height 4096 the quotient is 6144, so width 6144 passes and 6145 fails.
  return width >= 1 && height >= 1 && width <= kPreviewPixelLimit / height;
}

void PreviewScratch::trim(size_t keep) {
  decoded.pixels.trim(keep);
  scaled.pixels.trim(keep);
  // The swap releases the memory; clear() would keep the capacity.
  if (png.capacity() > keep) std::string().swap(png);
}

std::expected<ImagePreview, PreviewFailure> renderPreview(std::string_view bytes,
                                                          PreviewScratch& scratch,
                                                          PreviewStageTimes* times) {
  auto header = readImageHeader(bytes);
  if (!header) return std::unexpected(PreviewFailure::unsupportedFormat);
  if (!withinPixelLimit(header->width, header->height))
    return std::unexpected(PreviewFailure::tooManyPixels);
  Size target = fitInto(header->width, header->height, kPreviewBox);

  {
    Stage stage(times, &PreviewStageTimes::decode);
    DecodeOptions options{static_cast<int>(target.width), static_cast<int>(target.height)};
    if (!decodeImage(bytes, *header, options, scratch.decoded))
      return std::unexpected(PreviewFailure::damaged);
  }

  const Image* result = &scratch.decoded;
  // Only the JPEG decoder is given the target size, so the test looks at what was decoded, not at
  // the header.
  if (scratch.decoded.width != target.width || scratch.decoded.height != target.height) {
    Stage stage(times, &PreviewStageTimes::scale);
    scratch.scaled.reset(static_cast<int>(target.width), static_cast<int>(target.height));
    scaleApproxBilinear(scratch.decoded, scratch.scaled);
    result = &scratch.scaled;
  }

  {
    Stage stage(times, &PreviewStageTimes::encode);
    if (!encodePng(*result, scratch.png)) return std::unexpected(PreviewFailure::encodeFailed);
  }

  Stage stage(times, &PreviewStageTimes::base64);
  auto url = std::make_shared<std::string>();
  // resize, not resize_and_overwrite: see base64Encode.
  url->resize(kPngDataUrlPrefix.size() + base64EncodedSize(scratch.png.size()));
  kPngDataUrlPrefix.copy(url->data(), kPngDataUrlPrefix.size());
  base64EncodeTo(scratch.png, url->data() + kPngDataUrlPrefix.size());
  return ImagePreview{std::move(url), target.width, target.height};
}

}  // namespace kestrune::media
