/*
 * Hashes byte runs, strings and files with SHA-256 through one of two backends chosen at build
 * time, both implementing the same class behind an untyped pointer. The constructor calls reset(),
 * so a new object takes update() at once; after finish(), reset() must come before the next
 * update(). The free functions each run a fresh object through that cycle. A failure in the crypto
 * library aborts the process, while a file that can't be opened or read comes back as an error in
 * the Result.
 */
#include "base/sha256.h"

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifdef KESTRUNE_CRYPTO_CNG
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "base/hex.h"
#include "base/log.h"

namespace kestrune {

namespace {

void closeFd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

[[noreturn]] void fatal(const char* what) {
  logLine(std::string("sha256: ") + what);
  std::abort();
}

#ifdef KESTRUNE_CRYPTO_CNG

// The algorithm provider is opened once; each hash object is created from it.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      fatal("no SHA-256 provider");
    return h;
  }();
  return alg;
}

// Holding the handle in a heap struct lets reset() swap the hash object while ctx_ itself stays
// the same until the destructor.
struct CngHash {
  BCRYPT_HASH_HANDLE handle = nullptr;
};
CngHash* ctxOf(void* p) { return static_cast<CngHash*>(p); }

#else

EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The fetched object is kept for the life of the process; if the fetch yields null, the built-in
// EVP_sha256() serves instead.
const EVP_MD* sha256Md() {
  // Fetching once avoids the provider lookup on every reset.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

#endif

}  // namespace

#ifdef KESTRUNE_CRYPTO_CNG

Sha256::Sha256() : ctx_(new CngHash) { reset(); }

Sha256::~Sha256() {
  if (ctxOf(ctx_)->handle) BCryptDestroyHash(ctxOf(ctx_)->handle);
  delete ctxOf(ctx_);
}

void Sha256::reset() {
  CngHash* h = ctxOf(ctx_);
  // The hash object is created without the reusable flag, so it takes no more data once finished;
  // each reset therefore destroys it and creates another.
  if (h->handle) BCryptDestroyHash(h->handle);
  h->handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &h->handle, nullptr, 0, nullptr, 0, 0)))
    fatal("init failed");
}

void Sha256::update(const void* data, size_t size) {
  // BCryptHashData takes at most 4 GiB at a time.
  auto* p = static_cast<const unsigned char*>(data);
  while (size) {
    // Pieces are at most 1 GiB, which fits a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB. A size of
    // zero makes no call.
    ULONG chunk = static_cast<ULONG>(size > 0x40000000u ? 0x40000000u : size);
    if (!BCRYPT_SUCCESS(BCryptHashData(ctxOf(ctx_)->handle, const_cast<PUCHAR>(p), chunk, 0)))
      fatal("update failed");
    p += chunk;
    size -= chunk;
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(ctxOf(ctx_)->handle, out.data(),
                                       static_cast<ULONG>(out.size()), 0)))
    fatal("final failed");
  return out;
}

#else

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) fatal("out of memory");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctxOf(ctx_)); }

void Sha256::reset() {
  if (EVP_DigestInit_ex(ctxOf(ctx_), sha256Md(), nullptr) != 1) fatal("init failed");
}

void Sha256::update(const void* data, size_t size) {
  // Zero bytes leave the digest unchanged, so an empty view, whose data pointer may be null, is
  // not passed to OpenSSL.
  if (size && EVP_DigestUpdate(ctxOf(ctx_), data, size) != 1) fatal("update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctxOf(ctx_), out.data(), &len) != 1 || len != out.size())
    fatal("final failed");
  return out;
}

#endif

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
  // A buffer under 64 KiB, such as the empty one from the overload below, grows to 1 MiB; a larger
  // one keeps its size. The growth stays with the caller, so the next file re-uses it.
  if (buffer.size() < 64 * 1024) buffer.resize(1 << 20);
#ifdef _WIN32
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) return fail(systemError("open " + path.string(), errno));
  Sha256 h;
  for (;;) {
#ifdef _WIN32
    int n = ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
#else
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      // Closing may overwrite errno, so the read's error is saved first.
      int err = errno;
      closeFd(fd);
      return fail(systemError("read " + path.string(), err));
    }
    // Zero means end of file; an empty file gets here at once and yields the digest of no bytes.
    if (n == 0) break;
    h.update(buffer.data(), static_cast<size_t>(n));
  }
  closeFd(fd);
  return h.finishHex();
}

Result<std::string> sha256FileHex(const std::filesystem::path& path) {
  std::string buffer;
  return sha256FileHex(path, buffer);
}

}  // namespace kestrune
