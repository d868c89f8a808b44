// The CRC-32 kernel every inflated document byte goes through: the folding
// form against the table form and against zlib's crc32_z, on 16 MiB in cache
// -sized pieces as the archive walk hands them over. Prints "name GB/s"
// lines, best of several alternating runs.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "base/crc32.h"

using Clock = std::chrono::steady_clock;

int main() {
  constexpr size_t kSize = 16 << 20, kPiece = 1 << 18;
  std::vector<unsigned char> data(kSize);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::uint32_t sink = 0;
  auto rate =
      [&](const std::function<std::uint32_t(std::uint32_t, const unsigned char*, size_t)>& f) {
        auto t = Clock::now();
        std::uint32_t c = 0;
        for (size_t at = 0; at < kSize; at += kPiece) c = f(c, data.data() + at, kPiece);
        sink ^= c;
        return static_cast<double>(kSize) /
               std::chrono::duration<double>(Clock::now() - t).count() / 1e9;
      };
  double fold = 0, table = 0, zlib = 0;
  for (int i = 0; i < 7; ++i) {
    fold = std::max(fold, rate([](std::uint32_t c, const unsigned char* p, size_t n) {
                      return kestrune::crc32(c, p, n);
                    }));
    table = std::max(table, rate([](std::uint32_t c, const unsigned char* p, size_t n) {
                       return kestrune::crc32Portable(c, p, n);
                     }));
    zlib = std::max(zlib, rate([](std::uint32_t c, const unsigned char* p, size_t n) {
                      return static_cast<std::uint32_t>(crc32_z(c, p, n));
                    }));
  }
  if (kestrune::crc32(0, data.data(), kSize) !=
      static_cast<std::uint32_t>(crc32_z(0, data.data(), kSize))) {
    std::fprintf(stderr, "the kernel disagrees with zlib\n");
    return 1;
  }
  std::printf("crc32-kernel %.2f\ncrc32-table %.2f\ncrc32-zlib %.2f\n", fold, table, zlib);
  std::printf("kernel folds: %s (%u)\n", kestrune::crc32Folds() ? "yes" : "no", sink);
  return 0;
}
