#include <gtest/gtest.h>
#include <stdlib.h>

#include "company/client.h"
#include "company/devserver.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::company;

namespace {

Context ctx() { return Context::background().withTimeout(std::chrono::seconds(30)); }

// Trusts the test authority through SSL_CERT_FILE for the test's lifetime.
class TrustedCA {
 public:
  explicit TrustedCA(const std::filesystem::path& ca) { setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustedCA() { unsetenv("SSL_CERT_FILE"); }
};

class Tls : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TestCertificates certs{dir.path()};
  TrustedCA trust{certs.ca};
  test::DevServer server{{"--tls-cert", certs.cert.string(), "--tls-key", certs.key.string()}};

  ClientOptions options() {
    ClientOptions o;
    o.journal = dir.path() / "journal";
    return o;
  }
};

}  // namespace

TEST_F(Tls, SignInAndPairingWithATrustedTestAuthority) {
  ASSERT_TRUE(server.root().starts_with("https://127.0.0.1:"));
  Client client(options());
  auto root = client.CheckServer(ctx(), "127.0.0.1:" + server.port());  // https assumed
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, server.root());

  LoginInput in;
  in.Address = server.root();
  in.Username = "demo";
  in.Password = "demo-password";
  auto login = client.Login(ctx(), in);
  ASSERT_TRUE(login) << login.error().message();

  auto paired = client.Pair(ctx(), server.root(), server.pairingCode(), "tls-pc", "windows");
  ASSERT_TRUE(paired) << paired.error().message();
  auto probe = server.control("POST", "/_control/devices/current/call",
                              json::object{{"tool", "device_status"}, {"wait", true}});
  EXPECT_EQ(probe.at("result").at("platform"), "windows");
  client.Close(true);
}

TEST_F(Tls, UntrustedCertificateFails) {
  unsetenv("SSL_CERT_FILE");
  Client client(options());
  auto root = client.CheckServer(ctx(), server.root());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), kHttpsUnreachable);
  std::int64_t since = server.nextEvent();
  // The control client trusts the authority; this one does not.
  auto paired = client.Pair(ctx(), server.root(), server.pairingCode(), "tls-pc", "windows");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message(), kPairingFailed);
  EXPECT_EQ(client.Status().State, "unpaired");
  EXPECT_TRUE(server.events("kind=hello&since=" + std::to_string(since), 0, 0).empty());
}
