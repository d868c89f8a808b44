#include "base/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kestrune;

TEST(Crc32, KnownValues) {
  // The check value of CRC-32 as ZIP uses it, and sums that zlib gives.
  struct Case {
    std::string data;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xe8b7be43u},
      {"123456789", 0xcbf43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
      {std::string(1000, '\0'), 0x060b1780u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32Portable(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
    EXPECT_EQ(crc32(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
  }
}

// The folding form must equal the table form on every length around its
// 64-byte and 16-byte steps, at every alignment, and when a sum is carried
// on from piece to piece at any cut.
TEST(Crc32, FoldingMatchesTableForm) {
  std::mt19937 rng(27);
  std::vector<unsigned char> buf(70000 + 16);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n = 0; n <= 300; ++n)
      ASSERT_EQ(crc32(0, buf.data() + offset, n), crc32Portable(0, buf.data() + offset, n))
          << "offset " << offset << " length " << n;
  }
  for (std::size_t n : {4096u, 65536u, 65537u, 70000u})
    EXPECT_EQ(crc32(0, buf.data() + 3, n), crc32Portable(0, buf.data() + 3, n)) << n;
  const std::size_t total = 70000;
  std::uint32_t whole = crc32Portable(0, buf.data(), total);
  for (std::size_t cut : {1u, 15u, 63u, 64u, 65u, 1000u, 69999u}) {
    std::uint32_t c = crc32(0, buf.data(), cut);
    EXPECT_EQ(crc32(c, buf.data() + cut, total - cut), whole) << cut;
    std::uint32_t p = crc32Portable(0, buf.data(), cut);
    EXPECT_EQ(crc32Portable(p, buf.data() + cut, total - cut), whole) << cut;
  }
}

TEST(Crc32, FoldsWhereTheProcessorCan) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  EXPECT_EQ(crc32Folds(), __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
#else
  EXPECT_FALSE(crc32Folds());
#endif
}
