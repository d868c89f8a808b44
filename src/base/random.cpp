#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "base/hex.h"
#include "base/log.h"

namespace kestrune {

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  if (count > INT_MAX ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    logLine("random source failed; cannot continue safely");
    std::abort();
  }
  return out;
}

std::string randomHex(size_t count) { return hexEncode(randomBytes(count)); }

}  // namespace kestrune
