#include <gtest/gtest.h>

#include <cstring>

#include "media/image_fixtures.h"
#include "media/scale.h"

namespace kestrune::media {
namespace {

TEST(FitInto, TargetSizeRule) {
  struct Case {
    std::int64_t w, h, tw, th;
  } cases[] = {
      {4000, 3000, 1200, 900},
      {3000, 4000, 900, 1200},
      {1, 5000, 1, 1200},
      {5000, 1, 1200, 1},
      {800, 600, 800, 600},
      {1200, 1200, 1200, 1200},
      {1201, 1200, 1200, 1199},
      {5000, 5000, 1200, 1200},
      {1199, 1, 1199, 1},
      {2401, 2, 1200, 1},
      {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInto(c.w, c.h, 1200), (Size{c.tw, c.th})) << c.w << "x" << c.h;
  }
}

Image row(std::initializer_list<test::Rgba> pixels) {
  Image image;
  image.reset(static_cast<int>(pixels.size()), 1);
  int x = 0;
  bool opaque = true;
  for (auto p : pixels) {
    std::uint8_t* d = image.row(0) + x++ * 4;
    d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
    opaque = opaque && p.a == 255;
  }
  image.opaque = opaque;
  return image;
}

Image scaled(const Image& src, int w, int h) {
  Image dst;
  dst.reset(w, h);
  scaleApproxBilinear(src, dst);
  return dst;
}

TEST(Scale, BlendsTheFourNearestPixelsNotTheCoveredArea) {
  // 8 -> 2: the first output centre maps to 1.5, halfway between pixels 1
  // and 2 (an area average over pixels 0..3 would give about 89).
  Image src = row({{255, 255, 255, 255},
                   {0, 0, 0, 255},
                   {100, 100, 100, 255},
                   {0, 0, 0, 255},
                   {0, 0, 0, 255},
                   {40, 40, 40, 255},
                   {80, 80, 80, 255},
                   {255, 255, 255, 255}});
  Image dst = scaled(src, 2, 1);
  EXPECT_NEAR(test::pixelAt(dst, 0, 0).r, 50, 1);
  EXPECT_NEAR(test::pixelAt(dst, 1, 0).r, 60, 1);
}

TEST(Scale, TwoByTwoToOneIsTheEvenBlend) {
  Image src;
  src.reset(2, 2);
  std::uint8_t values[] = {0, 100, 200, 255};
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* p = src.pixels.data() + i * 4;
    p[0] = p[1] = p[2] = values[i];
    p[3] = 255;
  }
  src.opaque = true;
  EXPECT_NEAR(test::pixelAt(scaled(src, 1, 1), 0, 0).g, 139, 1);
}

TEST(Scale, EdgesUseTheEdgePixel) {
  // 2 -> 4: output centres map to -0.25 (clamped to pixel 0), 0.25, 0.75, 1.25 (pixel 1).
  Image dst = scaled(row({{0, 0, 0, 255}, {200, 200, 200, 255}}), 4, 1);
  EXPECT_EQ(test::pixelAt(dst, 0, 0).r, 0);
  EXPECT_NEAR(test::pixelAt(dst, 1, 0).r, 50, 1);
  EXPECT_NEAR(test::pixelAt(dst, 2, 0).r, 150, 1);
  EXPECT_EQ(test::pixelAt(dst, 3, 0).r, 200);
}

TEST(Scale, TransparentNeighboursLendNoColour) {
  Image dst = scaled(row({{255, 0, 0, 255}, {0, 255, 0, 0}}), 1, 1);
  test::Rgba p = test::pixelAt(dst, 0, 0);
  EXPECT_EQ(p.r, 255);
  EXPECT_EQ(p.g, 0);
  EXPECT_NEAR(p.a, 128, 1);
  EXPECT_FALSE(dst.opaque);
  test::Rgba clear = test::pixelAt(scaled(row({{9, 9, 9, 0}, {7, 7, 7, 0}}), 1, 1), 0, 0);
  EXPECT_EQ(clear.a, 0);
}

TEST(Scale, SameSizeCopiesEveryPixel) {
  Image src = test::patternImage(37, 23);
  Image dst = scaled(src, 37, 23);
  EXPECT_EQ(std::memcmp(src.pixels.data(), dst.pixels.data(), src.pixels.size()), 0);
}

TEST(Scale, ReplacesWhateverTheDestinationHeld) {
  Image dst = test::solidImage(3, 3, {1, 2, 3, 4});
  scaleApproxBilinear(test::solidImage(9, 9, {50, 60, 70, 255}), dst);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      test::Rgba p = test::pixelAt(dst, x, y);
      EXPECT_EQ(p.r, 50);
      EXPECT_EQ(p.a, 255);
    }
}

}  // namespace
}  // namespace kestrune::media
