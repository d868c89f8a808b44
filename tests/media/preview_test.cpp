/*
 * Tests the way from image bytes to a preview, and the cache that keeps finished previews.
 * Rendering tests pass encoded fixtures to renderPreview and then open the PNG in the returned
 * data URL, so what is checked is the picture a reader of the URL would get and not only the
 * reported size. Refusals are checked by their exact reason, which shows at what stage an image
 * was turned away. The cache tests need no images: they use strings of a chosen length, as the
 * cache counts the bytes of the data URL.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <cstring>

#include "media/decode.h"
#include "media/image_fixtures.h"
#include "media/preview.h"
#include "media/preview_cache.h"

namespace kestrune::media {
namespace {

std::string unbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of 3. For
  // "TQ==" it returns 3, and taking off 2 leaves the single real byte.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The PNG inside a preview's data URL, decoded.
Image pngInside(const ImagePreview& preview) {
  EXPECT_TRUE(preview.dataUrl->starts_with(kPngDataUrlPrefix));
  std::string png = unbase64(std::string_view(*preview.dataUrl).substr(kPngDataUrlPrefix.size()));
  auto header = readImageHeader(png);
  EXPECT_TRUE(header && header->format == ImageFormat::png);
  Image image;
  // The expectation above does not stop the function, so the header has to be tested again before
  // it is used.
  if (header) {
    EXPECT_TRUE(decodeImage(png, *header, {}, image));
  }
  return image;
}

TEST(Preview, FitsIntoTheBoxFromEveryFormat) {
  // The longer side is brought down to 1200 and the other follows: 4000 x 3000 is scaled by 0.3 to
  // 1200 x 900. For 1 x 5000 the width would come to 0.24 and is held at 1. The 800 x 600 picture
  // already fits and is not enlarged.
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t width, height;
  } cases[] = {
      {"4000x3000 jpeg", test::grayJpeg(4000, 3000, 90), 1200, 900},
      {"1x5000 png", test::pngOf(test::solidImage(1, 5000, {10, 20, 30, 255})), 1, 1200},
      {"800x600 webp", test::webpOf(test::patternImage(800, 600), true), 800, 600},
      {"3000x2000 gif",
       test::gifOf(3000, 2000, {{5, 5, 5, 255}, {9, 9, 9, 255}},
                   {{0, 0, 3000, 2000, std::vector<std::uint8_t>(6'000'000, 1)}}),
       1200, 800},
      {"5000x5000 png", test::pngOf(test::solidImage(5000, 5000, {0, 90, 0, 255})), 1200, 1200},
      {"5000x5000 jpeg", test::grayJpeg(5000, 5000, 60), 1200, 1200},
  };
  // One scratch serves all cases, so the size of a result must not depend on what a larger or
  // smaller image before it left there.
  PreviewScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = renderPreview(c.bytes, scratch);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.width);
    EXPECT_EQ(preview->height, c.height);
    Image png = pngInside(*preview);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
  }
}

TEST(Preview, KeepsTheColoursAndTheAlpha) {
  PreviewScratch scratch;
  Image source = test::patternImage(300, 200);
  auto same = renderPreview(test::pngOf(source), scratch);
  ASSERT_TRUE(same);
  Image back = pngInside(*same);
  // 300 x 200 fits the box, so no scaling takes place and every byte must survive.
  EXPECT_EQ(std::memcmp(back.pixels.data(), source.pixels.data(), source.pixels.size()), 0);

  auto clear = renderPreview(test::pngOf(test::solidImage(2400, 10, {200, 100, 50, 60})), scratch);
  ASSERT_TRUE(clear);
  // 2400 x 10 is halved to 1200 x 5, and (600, 2) is near its middle. In a flat picture scaling
  // must not change the values. Red left multiplied by its alpha would be 200 * 60 / 255, about
  // 47.
  test::Rgba p = test::pixelAt(pngInside(*clear), 600, 2);
  EXPECT_EQ(p.r, 200);
  EXPECT_EQ(p.g, 100);
  EXPECT_EQ(p.a, 60);
}

TEST(Preview, RefusalsByHeaderAndContent) {
  // The limit is 4096 * 6144 = 25,165,824 pixels, and 5017 x 5017 is 25,170,289. Header-only files
  // above it must fail with tooManyPixels and not damaged, which shows that the size is judged
  // before decoding. A side of 0 is reported the same way. At the limit itself decoding is tried,
  // and the missing data makes it damaged.
  struct Case {
    const char* name;
    std::string bytes;
    PreviewFailure failure;
  } cases[] = {
      {"svg text", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>",
       PreviewFailure::unsupportedFormat},
      {"html", "<html><body>hi</body></html>", PreviewFailure::unsupportedFormat},
      {"empty", "", PreviewFailure::unsupportedFormat},
      {"png without IHDR", "\x89PNG\r\n\x1a\n", PreviewFailure::unsupportedFormat},
      {"5017x5017 jpeg", test::grayJpeg(5017, 5017, 1), PreviewFailure::tooManyPixels},
      {"png bomb 100000x100000", test::pngHeaderOnly(100000, 100000),
       PreviewFailure::tooManyPixels},
      {"png 4 Gi wide", test::pngHeaderOnly(0xffffffffu, 1), PreviewFailure::tooManyPixels},
      {"png 0 high", test::pngHeaderOnly(10, 0), PreviewFailure::tooManyPixels},
      {"gif bomb 65535x65535", test::gifHeaderOnly(65535, 65535), PreviewFailure::tooManyPixels},
      {"jpeg bomb 65000x65000", test::jpegDeclaring(65000, 65000), PreviewFailure::tooManyPixels},
      {"pixel limit plus one row", test::pngHeaderOnly(4096, 6145), PreviewFailure::tooManyPixels},
      {"png at the limit, no data", test::pngHeaderOnly(4096, 6144), PreviewFailure::damaged},
      {"truncated jpeg", test::grayJpeg(900, 900, 5).substr(0, 400), PreviewFailure::damaged},
  };
  PreviewScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = renderPreview(c.bytes, scratch);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), c.failure);
  }
}

TEST(Preview, PixelLimitEdges) {
  EXPECT_TRUE(withinPixelLimit(5000, 5000));
  EXPECT_TRUE(withinPixelLimit(4096, 6144));
  // The limit is on the product, not on a side, and is itself allowed: one very long row passes,
  // and one more pixel does not.
  EXPECT_TRUE(withinPixelLimit(25'165'824, 1));
  EXPECT_FALSE(withinPixelLimit(25'165'825, 1));
  EXPECT_FALSE(withinPixelLimit(5017, 5017));
  EXPECT_FALSE(withinPixelLimit(0, 1));
  EXPECT_FALSE(withinPixelLimit(1, 0));
}

// size is the length of the data URL, the number the cache tests add up; the 1 x 1 dimensions play
// no part.
ImagePreview previewOf(size_t size) {
  return {std::make_shared<const std::string>(size, 'x'), 1, 1};
}

TEST(PreviewCache, EvictsTheLeastRecentlyUsedToStayWithinItsLimit) {
  RuntimePreviewCache cache(100);
  cache.put("a", previewOf(40));
  cache.put("b", previewOf(40));
  // This read matters: without it "a" would be the oldest entry. The third put would bring the
  // total to 120, so one entry of 40 has to go and 80 remain.
  ASSERT_TRUE(cache.get("a"));  // "a" is now the most recent
  cache.put("c", previewOf(40));
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  EXPECT_EQ(cache.bytes(), 80u);
}

TEST(PreviewCache, ReplacesASameKeyAndIgnoresWhatCannotFit) {
  RuntimePreviewCache cache(100);
  cache.put("a", previewOf(30));
  // The old 30 bytes must be taken off when the key is replaced, otherwise the total would be 90.
  cache.put("a", previewOf(60));
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.bytes(), 60u);
  EXPECT_EQ(cache.get("a")->dataUrl->size(), 60u);

  cache.put("huge", previewOf(101));
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_EQ(cache.bytes(), 60u);  // nothing was evicted for it

  // Exactly the limit still fits, but only alone, so the 60 bytes of "a" are evicted.
  cache.put("exact", previewOf(100));
  EXPECT_TRUE(cache.get("exact"));
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.bytes(), 100u);
}

TEST(PreviewCache, HandsOutTheSameDataWithoutCopying) {
  RuntimePreviewCache cache;
  auto preview = previewOf(10);
  cache.put("k", preview);
  EXPECT_EQ(cache.get("k")->dataUrl.get(), preview.dataUrl.get());
  // A key may hold zero bytes, hence the explicit length of 5. If it were cut at the first one it
  // would be stored as "w", and the lookup of "w" would find it.
  std::string zeroKey("w\0p\0d", 5);
  cache.put(zeroKey, previewOf(3));
  EXPECT_FALSE(cache.get("w"));
  EXPECT_TRUE(cache.get(zeroKey));
}

}  // namespace
}  // namespace kestrune::media
