// Every inflated byte of a document part is summed, which in the table form
// costs a large share of a read; the folding form is several times faster.
#include "base/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRUNE_CRC32_FOLD 1
#include <immintrin.h>
#endif

namespace kestrune {
namespace {

// Eight tables of 256 entries: table 0 is the classic byte-at-a-time table,
// table k the effect of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One step per bit, lowest bit first. For i = 128 seven plain shifts leave 1, and the eighth
    // step gives 0xedb88320.
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // Needs table 0 complete, because the low byte of an entry can select any row of it; hence a
  // second loop rather than one combined with the first.
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}
constexpr auto kTables = makeTables();

// On the pre-inverted register value.
std::uint32_t tableSum(std::uint32_t c, const unsigned char* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The first byte in memory must be the lowest one of the word, as the table indexes below
    // assume.
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    // The register reaches only the first four bytes; the other four enter the sum unchanged.
    lo ^= c;
    // The first byte has seven more behind it in the group and so uses table 7; the last has none
    // and uses table 0.
    c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
        kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

#ifdef KESTRUNE_CRC32_FOLD

// CRC-32 of at least 64 bytes, a multiple of 16, by carry-less multiplication
// folding four 128-bit lanes at a time (the published PCLMULQDQ method);
// `crc` is the pre-inverted register value.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crcFold(const unsigned char* buf,
                                                               std::size_t len, std::uint32_t crc) {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  // The running register goes into the first four bytes of the data, the same way tableSum mixes
  // it into lo.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  while (len >= 64) {
    // Selector 0x00 multiplies the low halves and 0x11 the high halves. The low products have to
    // be saved in x5 to x8 first, since the high products overwrite x1 to x4.
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }
  // From here a fold moves the sum forward by 16 bytes instead of 64, which takes the other pair
  // of multipliers.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  // x1 holds the earliest data, so the lanes must be merged in this order.
  for (__m128i next : {x2, x3, x4}) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  // At most three blocks are left here. With len = 112, the first load takes 64 bytes, the wide
  // loop does not run, and this one runs three times.
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }
  // Narrows the 128-bit remainder to 96 bits by folding its low half onto the high half; the k5
  // step below brings it to 64 bits. x3 masks the low 32 bits of each half.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction: two multiplications replace the division by the polynomial and leave the
  // 32-bit remainder in the second lane, which is the one extracted. It is still pre-inverted, so
  // that the caller can go on with the tail.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool canFold() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }
#endif

}  // namespace

std::uint32_t crc32Portable(std::uint32_t crc, const void* data, std::size_t n) {
  // The inversion on the way in undoes the one on the way out of the previous call, so sums can be
  // chained; with n = 0 the result is crc itself.
  return ~tableSum(~crc, static_cast<const unsigned char*>(data), n);
}

bool crc32Folds() {
#ifdef KESTRUNE_CRC32_FOLD
  // The processor is asked once, at the first call; initialisation of a local static is
  // thread-safe.
  static const bool folds = canFold();
  return folds;
#else
  return false;
#endif
}

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
#ifdef KESTRUNE_CRC32_FOLD
  if (n >= 64 && crc32Folds()) {
    // crcFold loads 64 bytes unconditionally and takes only multiples of 16. For n = 100, whole is
    // 96 and the last 4 bytes go through the table.
    std::size_t whole = n & ~std::size_t{15};
    c = crcFold(p, whole, c);
    p += whole;
    n -= whole;
  }
#endif
  return ~tableSum(c, p, n);
}

}  // namespace kestrune
