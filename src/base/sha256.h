// SHA-256 through OpenSSL's EVP interface (the Windows CNG API in Windows
// builds without OpenSSL). Digests are shown as 64 lower-case hexadecimal
// digits.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hashing; re-usable after finish() through reset().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Sha256Digest finish();
  std::string finishHex();
  void reset();

 private:
  void* ctx_;  // EVP_MD_CTX, or the CNG hash object
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
std::string digestHex(const Sha256Digest& digest);

// Streams the file through the hash with the caller's buffer, so hot loops can
// re-use one buffer instead of touching fresh memory per file.
Result<std::string> sha256FileHex(const std::filesystem::path& path, std::string& buffer);
Result<std::string> sha256FileHex(const std::filesystem::path& path);

}  // namespace kestrune
