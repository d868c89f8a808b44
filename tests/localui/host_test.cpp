// The application's entry into the workspace: one server per root.
#include <gtest/gtest.h>

#include <fstream>

#include "localui/company_ui_host.h"
#include "localui/texts.h"
#include "base/sha256.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::localui {
namespace {

using namespace kestrune::test;

// Members are destroyed in reverse order, so host, with its running server, goes before the
// temporary directory that holds its records. Keep dir declared above host.
class HostTest : public ::testing::Test {
 protected:
  // Passed as a function and not as bytes, so a test can count how often the archive is read or
  // make the reading fail.
  std::function<Result<std::string>()> archive = [] {
    return Result<std::string>(makeZip({{"index.html", "<!doctype html>"}}));
  };
  std::filesystem::path records() const { return companyUIRecordsDir(dir.path()); }
  TempDir dir;
  CompanyUIHost host;
};

TEST_F(HostTest, EntryAddressForm) {
  auto resume = host.entry("http://one.example", "resume", "", archive, records());
  ASSERT_TRUE(resume) << resume.error().message();
  Server* server = host.current();
  ASSERT_NE(server, nullptr);
  // An empty locale keeps its parameter with no value. The part after "#" is the word resume or
  // the nonce as given.
  EXPECT_EQ(*resume, server->origin() + "/__kestrune_boot/" + server->key() + "?ui_locale=#resume");
  const std::string nonce(48, 'f');
  auto english = host.entry("http://one.example", nonce, "en", archive, records());
  ASSERT_TRUE(english);
  // Built from the pointer taken before the second entry: the same root keeps the same server, and
  // with it the same origin and key.
  EXPECT_EQ(*english, server->origin() + "/__kestrune_boot/" + server->key() + "?ui_locale=en#" + nonce);
  EXPECT_EQ(records(), dir.path() / "company-ui");
}

TEST_F(HostTest, SameRootReusesAnotherRootReplaces) {
  ASSERT_TRUE(host.entry("http://one.example", "resume", "zh", archive, records()));
  Server* first = host.current();
  // Copied now because replacing the root closes this server, and the values are still needed for
  // comparison afterwards.
  const std::string origin = first->origin(), key = first->key();
  const int port = first->port();

  int reads = 0;
  auto counting = [&] {
    ++reads;
    return archive();
  };
  auto again = host.entry("http://one.example", "resume", "zh", counting, records());
  ASSERT_TRUE(again);
  EXPECT_EQ(host.current(), first);
  EXPECT_TRUE(again->starts_with(origin + "/__kestrune_boot/" + key + "?"));
  // The running server already has its pages, so a second entry must not read the archive again;
  // the other root below needs exactly one read.
  EXPECT_EQ(reads, 0);

  auto other = host.entry("http://two.example", "resume", "zh", counting, records());
  ASSERT_TRUE(other);
  EXPECT_EQ(reads, 1);
  EXPECT_NE(host.current()->origin(), origin);
  EXPECT_EQ(host.current()->base(), "http://two.example");
  // The first root's server is closed.
  EXPECT_THROW(Conn probe(port), std::exception);
}

// Makes a start fail at two different steps, the port and the archive, and checks each time that
// the server in use stays.
TEST_F(HostTest, FailedStartKeepsThePreviousServer) {
  ASSERT_TRUE(host.entry("http://one.example", "resume", "zh", archive, records()));
  Server* first = host.current();

  // The second root's saved port is busy.
  int busy = freePort();
  net::io_context ioc;
  // Binds and listens for as long as holder lives, which keeps the port busy through the calls
  // below.
  tcp::acceptor holder(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(busy)));
  // Plants the record the host would look up: named by the hash of the root, with the port that
  // root is to use again.
  std::ofstream(records() / (sha256Hex("http://two.example") + ".json"))
      << "{\"server\":\"http://two.example\",\"port\":" << busy << "}";
  auto failed = host.entry("http://two.example", "resume", "zh", archive, records());
  ASSERT_FALSE(failed);
  // A busy saved port is reported and not silently exchanged for another one.
  EXPECT_EQ(failed.error().message(), kPortOccupied);
  EXPECT_EQ(host.current(), first);

  // It still serves.
  Conn conn(first->port());
  conn.send(makeRequest(http::verb::get, "/", first->port(), first->cookieName() + "=" + first->key()));
  EXPECT_EQ(conn.read().status, 200);

  auto unreadable = host.entry("http://three.example", "resume", "zh",
                               [] { return Result<std::string>(fail("read archive: missing")); }, records());
  ASSERT_FALSE(unreadable);
  // The reader's own message comes through unchanged.
  EXPECT_EQ(unreadable.error().message(), "read archive: missing");
  EXPECT_EQ(host.current(), first);

  host.close();
  EXPECT_EQ(host.current(), nullptr);
}

}  // namespace
}  // namespace kestrune::localui
