#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/hex.h"
#include "base/log.h"

namespace kestrune {

namespace {
EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

const EVP_MD* sha256Md() {
  // Fetching once avoids the provider lookup on every reset.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

[[noreturn]] void fatal(const char* what) {
  logLine(std::string("sha256: ") + what);
  std::abort();
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) fatal("out of memory");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctxOf(ctx_)); }

void Sha256::reset() {
  if (EVP_DigestInit_ex(ctxOf(ctx_), sha256Md(), nullptr) != 1) fatal("init failed");
}

void Sha256::update(const void* data, size_t size) {
  if (size && EVP_DigestUpdate(ctxOf(ctx_), data, size) != 1) fatal("update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctxOf(ctx_), out.data(), &len) != 1 || len != out.size())
    fatal("final failed");
  return out;
}

std::string Sha256::finishHex() { return digestHex(finish()); }

std::string digestHex(const Sha256Digest& digest) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256Hex(std::string_view bytes) { return digestHex(sha256(bytes)); }

Result<std::string> sha256FileHex(const std::filesystem::path& path, std::string& buffer) {
  if (buffer.size() < 64 * 1024) buffer.resize(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path.string(), errno));
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(systemError("read " + path.string(), err));
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h.finishHex();
}

Result<std::string> sha256FileHex(const std::filesystem::path& path) {
  std::string buffer;
  return sha256FileHex(path, buffer);
}

}  // namespace kestrune
