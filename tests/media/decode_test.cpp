/*
 * Checks the image decoders against pictures whose pixels are known, because the fixtures build
 * them moments earlier. Data takes one path throughout: fixture bytes go to readImageHeader, and
 * the header it returns is passed with the same bytes to decodeImage, which fills an Image. Cases
 * that should succeed mostly go through the decoded helper, while cases that should fail call the
 * two steps themselves, so that a readable header and a refused body can be told apart. Lossless
 * formats are compared exactly and lossy ones within a small tolerance.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "media/decode.h"
#include "media/image_fixtures.h"

namespace kestrune::media {
namespace {

using test::Rgba;

// Failures here are recorded but do not stop the calling test: a header that cannot be read gives
// back a default Image. That is why callers assert the size before they compare pixels.
Image decoded(const std::string& bytes, DecodeOptions options = {}) {
  auto header = readImageHeader(bytes);
  EXPECT_TRUE(header) << (header ? "" : header.error().message());
  Image image;
  if (!header) return image;
  auto ok = decodeImage(bytes, *header, options, image);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  return image;
}

// The tolerance covers the colour channels only. Alpha must match exactly, even for lossy formats.
void expectNear(Rgba actual, Rgba expected, int tolerance) {
  EXPECT_NEAR(actual.r, expected.r, tolerance);
  EXPECT_NEAR(actual.g, expected.g, tolerance);
  EXPECT_NEAR(actual.b, expected.b, tolerance);
  EXPECT_EQ(actual.a, expected.a);
}

TEST(Sniff, TellsTheFormatByContentOnly) {
  // The GIF87a case is 13 bytes, the 6 of the signature and the 7 of a screen descriptor, so the
  // older version has to be accepted beside GIF89a. GIF88a differs from both in one digit and must
  // give no format.
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  } cases[] = {
      {test::pngHeaderOnly(1, 1), ImageFormat::png},
      {test::grayJpeg(8, 8, 0), ImageFormat::jpeg},
      {"GIF87a" + std::string(7, '\0'), ImageFormat::gif},
      {test::gifHeaderOnly(1, 1), ImageFormat::gif},
      {test::webpOf(test::solidImage(2, 2, {}), true), ImageFormat::webp},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"<!DOCTYPE html><html></html>", std::nullopt},
      {"RIFF\x10\0\0\0WAVEfmt ", std::nullopt},
      {"GIF88a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffFormat(c.bytes), c.format) << c.bytes.substr(0, 12);
}

TEST(Header, ReportsTheDeclaredSizeWithoutDecoding) {
  // The PNG, GIF and JPEG entries declare far more pixels than their data holds, so a reader that
  // tried to decode would fail here. The animated WebP must report its canvas, 30 x 12.
  struct Case {
    std::string bytes;
    ImageFormat format;
    std::int64_t width, height;
  } cases[] = {
      {test::pngHeaderOnly(100000, 3), ImageFormat::png, 100000, 3},
      {test::gifHeaderOnly(65535, 2), ImageFormat::gif, 65535, 2},
      {test::jpegDeclaring(4000, 3000), ImageFormat::jpeg, 4000, 3000},
      {test::webpOf(test::solidImage(20, 10, {}), false), ImageFormat::webp, 20, 10},
      {test::animatedWebpOf(30, 12, {{255, 0, 0, 255}, {0, 0, 255, 255}}), ImageFormat::webp, 30,
       12},
  };
  for (const auto& c : cases) {
    auto header = readImageHeader(c.bytes);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
  // Right signatures that end before a full size can be read. The GIF has seven bytes, which
  // leaves one of the two width bytes.
  EXPECT_FALSE(readImageHeader("\x89PNG\r\n\x1a\n"));
  EXPECT_FALSE(readImageHeader("\xff\xd8\xff"));
  EXPECT_FALSE(readImageHeader("GIF89a\x01"));
  EXPECT_FALSE(readImageHeader("<svg/>"));
}

TEST(Decode, PngKeepsEveryPixelAndItsAlpha) {
  Image source = test::patternImage(31, 17);
  // Makes one pixel, (7, 3), translucent: four bytes a pixel, alpha last. patternImage set the
  // opaque flag, so it has to be cleared by hand to agree with the pixels.
  source.row(3)[7 * 4 + 3] = 40;
  source.opaque = false;
  Image image = decoded(test::pngOf(source));
  ASSERT_EQ(image.width, 31);
  ASSERT_EQ(image.height, 17);
  // The size asserts above have to come first, since memcmp reads as many bytes from the decoded
  // image as the source has.
  EXPECT_EQ(std::memcmp(image.pixels.data(), source.pixels.data(), source.pixels.size()), 0);
  EXPECT_FALSE(image.opaque);
}

TEST(Decode, OpaquePngIsWrittenAsRgbAndTranslucentAsRgba) {
  // Byte 25 of a PNG is the colour type of its IHDR: 2 RGB, 6 RGBA.
  EXPECT_EQ(test::pngOf(test::solidImage(4, 4, {1, 2, 3, 255}))[25], 2);
  // One step below full alpha is enough to need RGBA. The offset 25 is 8 bytes of signature, 8 of
  // chunk length and type, 8 of width and height and 1 of bit depth.
  EXPECT_EQ(test::pngOf(test::solidImage(4, 4, {1, 2, 3, 254}))[25], 6);
  Image image = decoded(test::pngOf(test::solidImage(4, 4, {1, 2, 3, 255})));
  expectNear(test::pixelAt(image, 3, 3), {1, 2, 3, 255}, 0);
  EXPECT_TRUE(image.opaque);
}

TEST(Decode, JpegVariants) {
  // The CMYK values are amounts of ink. No cyan with full magenta and yellow leaves red, and black
  // at 128 alone leaves 255 - 128 = 127 in each channel. A decoder that missed the inversion of
  // the stored values would give other colours.
  struct Case {
    const char* name;
    std::string bytes;
    Rgba expected;
  } cases[] = {
      {"baseline",
       test::jpegOf(test::solidImage(24, 16, {200, 40, 90, 255}), 95),
       {200, 40, 90, 255}},
      {"progressive",
       test::jpegOf(test::solidImage(24, 16, {10, 220, 30, 255}), 95, true),
       {10, 220, 30, 255}},
      {"grey", test::grayJpeg(24, 16, 77), {77, 77, 77, 255}},
      {"adobe cmyk red", test::cmykJpeg(24, 16, 0, 255, 255, 0), {255, 0, 0, 255}},
      {"adobe cmyk grey", test::cmykJpeg(24, 16, 0, 0, 0, 128), {127, 127, 127, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = decoded(c.bytes);
    ASSERT_EQ(image.width, 24);
    ASSERT_EQ(image.height, 16);
    EXPECT_TRUE(image.opaque);
    expectNear(test::pixelAt(image, 12, 8), c.expected, 4);
  }
}

TEST(Decode, JpegDecodesAtAReducedScaleNoSmallerThanAsked) {
  std::string bytes = test::grayJpeg(4000, 3000, 100);
  Image full = decoded(bytes);
  EXPECT_EQ(full.width, 4000);
  // The options name the size that is still needed. 3/8 of 4000 x 3000 is 1500 x 1125, whereas 2/8
  // would be 1000 x 750 and too small for 1200 x 900.
  Image reduced = decoded(bytes, {1200, 900});
  EXPECT_EQ(reduced.width, 1500);  // 3/8: the smallest eighth still covering 1200 x 900
  EXPECT_EQ(reduced.height, 1125);
  expectNear(test::pixelAt(reduced, 700, 500), {100, 100, 100, 255}, 2);
}

TEST(Decode, WebpStillAndAnimated) {
  Image source = test::patternImage(40, 30);
  Image lossless = decoded(test::webpOf(source, true));
  ASSERT_EQ(lossless.width, 40);
  EXPECT_EQ(std::memcmp(lossless.pixels.data(), source.pixels.data(), source.pixels.size()), 0);

  Image lossy = decoded(test::webpOf(test::solidImage(40, 30, {30, 60, 200, 255}), false));
  expectNear(test::pixelAt(lossy, 20, 15), {30, 60, 200, 255}, 6);

  // Red comes first and blue second, both over the whole canvas. Two opposite corners in pure red
  // show that the first frame was taken and that it fills the canvas. The frames are lossless,
  // hence the zero tolerance.
  Image first = decoded(test::animatedWebpOf(32, 24, {{255, 0, 0, 255}, {0, 0, 255, 255}}));
  ASSERT_EQ(first.width, 32);
  ASSERT_EQ(first.height, 24);
  expectNear(test::pixelAt(first, 0, 0), {255, 0, 0, 255}, 0);
  expectNear(test::pixelAt(first, 31, 23), {255, 0, 0, 255}, 0);
}

// Index 0 is red, 1 green, 2 blue and 3 white. The GIF tests below rely on this order.
std::vector<Rgba> palette() {
  return {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
}

// Every index has the same value, so the frame is one flat colour until a test changes single
// entries.
test::GifFrame filled(int left, int top, int width, int height, std::uint8_t index) {
  test::GifFrame frame{left, top, width, height,
                       std::vector<std::uint8_t>(static_cast<size_t>(width * height), index)};
  return frame;
}

TEST(Decode, GifFirstFrameOnItsScreen) {
  // A frame smaller than the screen: the rest of the screen stays clear.
  auto small = filled(2, 1, 3, 2, 1);
  // The frame covers columns 2 to 4 and rows 1 to 2 of the screen, so its first index is the pixel
  // (2, 1). Without the transparent setting it would be red.
  small.indices[0] = 0;  // transparent below
  small.transparent = 0;
  // The second frame would paint the whole screen blue, so the clear pixels checked below also
  // show that it was not drawn.
  Image image = decoded(test::gifOf(8, 4, palette(), {small, filled(0, 0, 8, 4, 2)}));
  ASSERT_EQ(image.width, 8);
  ASSERT_EQ(image.height, 4);
  EXPECT_FALSE(image.opaque);
  EXPECT_EQ(test::pixelAt(image, 0, 0).a, 0);
  EXPECT_EQ(test::pixelAt(image, 2, 1).a, 0);  // the transparent index
  expectNear(test::pixelAt(image, 3, 1), {0, 255, 0, 255}, 0);
  expectNear(test::pixelAt(image, 4, 2), {0, 255, 0, 255}, 0);
  EXPECT_EQ(test::pixelAt(image, 5, 2).a, 0);
}

TEST(Decode, GifInterlacedRowsLandInPlace) {
  test::GifFrame frame{0, 0, 1, 16, {}};
  frame.interlace = true;
  // Each row's colour depends on its own number. If rows were kept in the order of the file, row 1
  // would hold the data of row 8, red instead of green.
  for (int y = 0; y < 16; ++y) frame.indices.push_back(static_cast<std::uint8_t>(y % 4));
  Image image = decoded(test::gifOf(1, 16, palette(), {frame}));
  EXPECT_TRUE(image.opaque);
  for (int y = 0; y < 16; ++y) {
    Rgba expected = palette()[static_cast<size_t>(y % 4)];
    expectNear(test::pixelAt(image, 0, y), expected, 0);
  }
}

TEST(Decode, GifWithThousandsOfFramesReadsOnlyTheFirst) {
  std::vector<test::GifFrame> frames{filled(0, 0, 2, 2, 2)};
  // The later frames that touch pixel (1, 1) have an odd i, so their index is 1 or 3, green or
  // white. Blue at that pixel can only come from the first frame.
  for (int i = 0; i < 5000; ++i) frames.push_back(filled(i % 2, i % 2, 1, 1, i % 4));
  std::string bytes = test::gifOf(2, 2, palette(), frames);
  // Cut the file in the middle of its later frames: a decoder that went on
  // past the first frame would fail on it.
  bytes.resize(bytes.size() / 2);
  Image image = decoded(bytes);
  expectNear(test::pixelAt(image, 1, 1), {0, 0, 255, 255}, 0);
}

TEST(Decode, GifFrameOutsideItsScreenIsRefused) {
  // Starting at 2 and 4 wide, the frame would end at column 6 of a 4 column screen, and the same
  // holds for its rows. The header is still readable, so the refusal must come from decodeImage.
  std::string bytes = test::gifOf(4, 4, palette(), {filled(2, 2, 4, 4, 1)});
  auto header = readImageHeader(bytes);
  ASSERT_TRUE(header);
  Image image;
  EXPECT_FALSE(decodeImage(bytes, *header, {}, image));
}

TEST(Decode, DamagedFilesFailWithoutCrashing) {
  Image pattern = test::patternImage(64, 48);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png", test::pngOf(pattern)},
      {"jpeg", test::jpegOf(pattern)},
      {"progressive jpeg", test::jpegOf(pattern, 90, true)},
      {"webp", test::webpOf(pattern, false)},
      {"lossless webp", test::webpOf(pattern, true)},
      {"gif", test::gifOf(64, 48, palette(), {filled(0, 0, 64, 48, 3)})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut after the header, so that the size is known but the pixels are not there.
    std::string cut = c.bytes.substr(0, c.bytes.size() * 3 / 4);
    // The header must still be read from the cut bytes, otherwise the failure below would say
    // nothing about missing pixels. libjpeg on its own treats an early end of data as a warning
    // and fills in the rest, so a decoder built on it has to turn that into an error.
    auto header = readImageHeader(cut);
    ASSERT_TRUE(header) << header.error().message();
    Image image;
    EXPECT_FALSE(decodeImage(cut, *header, {}, image));
  }
}

TEST(Decode, HugeDeclaredSizeWithLittleDataFails) {
  // Each declares 4,000 x 4,000 (inside the preview limit) with a few dozen bytes behind it.
  std::string cases[] = {test::pngHeaderOnly(4000, 4000), test::gifHeaderOnly(4000, 4000),
                         test::jpegDeclaring(4000, 4000)};
  // The JPEG is a complete 16 x 16 picture under a changed size, so its scan ends after a tiny
  // part of the 16,000,000 declared pixels.
  for (const auto& bytes : cases) {
    auto header = readImageHeader(bytes);
    ASSERT_TRUE(header);
    Image image;
    EXPECT_FALSE(decodeImage(bytes, *header, {}, image));
  }
}

TEST(Decode, SizeThatDiffersFromTheHeaderIsRefused) {
  std::string bytes = test::pngOf(test::solidImage(5, 5, {}));
  // The file is really 5 x 5. One extra column in the header must be noticed, since callers take
  // the size from the header.
  ImageHeader lying{ImageFormat::png, 6, 5};
  Image image;
  EXPECT_FALSE(decodePng(bytes, lying, image));
}

}  // namespace
}  // namespace kestrune::media
