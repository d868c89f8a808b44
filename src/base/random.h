// Bytes from the system's cryptographic random source (OpenSSL RAND_bytes, or
// BCryptGenRandom on Windows builds without OpenSSL).
// Identifiers and keys depend on them, so a failing source ends the process
// rather than handing out something guessable.
#pragma once

#include <string>

namespace kestrune {

std::string randomBytes(size_t count);

// count random bytes written as 2*count lower-case hexadecimal digits.
std::string randomHex(size_t count);

}  // namespace kestrune
