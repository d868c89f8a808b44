/*
 * Fills a string from the system generator and returns it raw or as hexadecimal; a failed fill
 * logs one line and aborts, so callers have no error to check.
 */
#include "base/random.h"

#ifdef KESTRUNE_CRYPTO_CNG
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/rand.h>
#endif

#include <climits>
#include <cstdlib>

#include "base/hex.h"
#include "base/log.h"

namespace kestrune {

namespace {

bool fillRandom(unsigned char* data, size_t count) {
  // RAND_bytes takes its length as an int, which the cast below would narrow; refusing a larger
  // count here makes randomBytes abort.
  if (count > INT_MAX) return false;
#ifdef KESTRUNE_CRYPTO_CNG
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
#else
  return RAND_bytes(data, static_cast<int>(count)) == 1;
#endif
}

}  // namespace

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  if (!fillRandom(reinterpret_cast<unsigned char*>(out.data()), count)) {
    logLine("random source failed; cannot continue safely");
    std::abort();
  }
  return out;
}

std::string randomHex(size_t count) { return hexEncode(randomBytes(count)); }

}  // namespace kestrune
