// Start with the system's trusted roots unavailable. OpenSSL's loader is
// replaced in this executable so the failure can be produced on demand;
// every other call goes to the real one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>

#include "localui/server.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace {
std::atomic<bool> failRoots{false};
}

extern "C" int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  if (failRoots) {
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  using Loader = int (*)(SSL_CTX*);
  static const auto real =
      reinterpret_cast<Loader>(dlsym(RTLD_NEXT, "SSL_CTX_set_default_verify_paths"));
  return real(ctx);
}

namespace kestrune::localui {
namespace {

using namespace kestrune::test;

TEST(TlsRootsTest, RootsThatCannotBeLoadedAreAnErrorOfStart) {
  TempDir dir;
  const std::string archive = makeZip({{"index.html", "<!doctype html>"}});
  failRoots = true;
  std::optional<Result<std::unique_ptr<Server>>> started;
  try {
    started.emplace(Server::start("https://company.example", archive, dir.path() / "company-ui"));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "start threw: " << e.what();
  }
  failRoots = false;
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_TRUE(started->error().message().starts_with("load trusted roots: "))
      << started->error().message();

  // Nothing was left listening, and the next start works.
  auto again = Server::start("https://company.example", archive, dir.path() / "company-ui");
  ASSERT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace kestrune::localui
