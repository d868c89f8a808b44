// Start: validation, the origin records and the choice of port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file_io.h"
#include "base/sha256.h"
#include "localui/server.h"
#include "localui/texts.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::localui {
namespace {

using namespace kestrune::test;
namespace fs = std::filesystem;

// The smallest archive these tests need: index.html at the top level, without which
// ArchiveValidation expects a refusal.
const std::string kArchive = makeZip({{"index.html", "<!doctype html>"}});

// GoogleTest builds a new fixture for each test, so each has its own TempDir and records
// directory, and a port recorded in one test cannot block a start in another.
class RecordsTest : public ::testing::Test {
 protected:
  // Only names the directory and does not create it, so ArchiveValidation can tell from its
  // absence that a refused start wrote nothing.
  fs::path records() const { return dir.path() / "company-ui"; }
  Result<std::unique_ptr<Server>> start(const std::string& root, const StartOptions& options = {}) {
    return Server::start(root, kArchive, records(), options);
  }
  // Plants content as the record belonging to root, because the file name is the SHA-256 hex of
  // the root. The content goes in unchecked, so it may be malformed or name another server. The
  // temporary stream closes at the end of the statement, so the file is complete before a start
  // reads it.
  void writeRecord(const std::string& root, const std::string& content) {
    fs::create_directories(records());
    std::ofstream(records() / (sha256Hex(root) + ".json")) << content;
  }
  TempDir dir;
};

TEST_F(RecordsTest, RootValidation) {
  const std::vector<std::string> bad = {"ftp://h", "http://", "http://u@h", "http://u:p@h", "http://h/path",
                                        "http://h?q=1", "http://h#f", "h:8080", "", "http://h/?"};
  for (const auto& root : bad) {
    auto r = start(root);
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().message(), kInvalidCompanyServer) << root;
  }
  for (const std::string root : {"http://h", "https://company.example:8443", "http://h/", "HTTPS://h"}) {
    auto r = start(root);
    EXPECT_TRUE(r) << root << ": " << (r ? "" : r.error().message());
  }
}

TEST_F(RecordsTest, ArchiveValidation) {
  auto damaged = Server::start("http://h", "not a zip", records());
  ASSERT_FALSE(damaged);
  // Only the prefix is compared, so the detail after "zip: " may change without breaking this
  // test.
  EXPECT_TRUE(damaged.error().message().starts_with("zip: ")) << damaged.error().message();
  auto noIndex = Server::start("http://h", makeZip({{"app.html", "x"}, {"sub/index.html", "y"}}), records());
  ASSERT_FALSE(noIndex);
  EXPECT_EQ(noIndex.error().message(), "open index.html: file does not exist");
  // Nothing was recorded by a refused start.
  EXPECT_FALSE(fs::exists(records()));
}

TEST_F(RecordsTest, RecordIsWrittenAndTheSameRootKeepsItsPort) {
  int port = 0;
  // The port and key are copied out because the first server is destroyed at the end of the inner
  // block. That must happen before the second start, which has to listen on the same port.
  std::string key;
  {
    auto first = start("http://company.example");
    ASSERT_TRUE(first) << first.error().message();
    port = (*first)->port();
    key = (*first)->key();
  }
  fs::path file = records() / (sha256Hex("http://company.example") + ".json");
  auto content = readFile(file);
  ASSERT_TRUE(content);
  // Compared byte for byte: no spaces, server before port, and the port as a number.
  EXPECT_EQ(*content, "{\"server\":\"http://company.example\",\"port\":" + std::to_string(port) + "}");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only, for the file and for
  // its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(records().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = start("http://company.example");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->port(), port);
  // The port survives a restart through the record, but the key must differ on every start.
  EXPECT_NE((*again)->key(), key);
}

TEST_F(RecordsTest, SecondRootNeverGetsTheFirstRootsPort) {
  int firstPort = 0;
  {
    auto first = start("http://one.example");
    ASSERT_TRUE(first);
    // The first server is gone after this block, so its port can be bound again and only its
    // record can keep the second root off it.
    firstPort = (*first)->port();
  }
  // The system "offers" the first root's port on the first attempts.
  StartOptions options;
  options.portForAttempt = [firstPort](int attempt) { return attempt < 3 ? firstPort : 0; };
  auto second = start("http://two.example", options);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->port(), firstPort);

  StartOptions always;
  // This hook never offers another port, so the start has to give up with an error and leave no
  // record for the third root.
  always.portForAttempt = [firstPort](int) { return firstPort; };
  auto third = start("http://three.example", always);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), kOriginsMustRemainSeparate);
  EXPECT_FALSE(fs::exists(records() / (sha256Hex("http://three.example") + ".json")));
}

TEST_F(RecordsTest, InvalidRecordsAreRefused) {
  const std::string root = "http://company.example";
  struct Case {
    std::string name;
    std::string own;    // content of the root's own record, or empty for none
    std::string other;  // content of another record, or empty for none
  };
  // The "another root" content is well formed, but it is stored under the file name of
  // company.example and names a different server. The last case has no record of its own, so the
  // start must read the other records too.
  const std::vector<Case> cases = {
      {"port 80", "{\"server\":\"http://company.example\",\"port\":80}", ""},
      {"port above the range", "{\"server\":\"http://company.example\",\"port\":70000}", ""},
      {"another root", "{\"server\":\"http://other.example\",\"port\":40000}", ""},
      {"not JSON", "{", ""},
      {"port as text", "{\"server\":\"http://company.example\",\"port\":\"40000\"}", ""},
      {"malformed other record", "", "[1,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a bad record left from the previous case could cause the refusal and hide a
    // failure in the current one.
    fs::remove_all(records());
    if (!c.own.empty()) writeRecord(root, c.own);
    if (!c.other.empty()) writeRecord("http://other.example", c.other);
    auto r = start(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kInvalidOriginRecord);
  }
}

TEST_F(RecordsTest, BusySavedPortIsReported) {
  int port = freePort();
  writeRecord("http://company.example", "{\"server\":\"http://company.example\",\"port\":" + std::to_string(port) + "}");
  net::io_context ioc;
  // This constructor opens, binds and listens at once, and holder lives until the end of the test,
  // so the valid saved port is taken during the start.
  tcp::acceptor holder(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  auto r = start("http://company.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPortOccupied);
}

TEST_F(RecordsTest, SavedPortClaimedByAnotherRecordIsRefused) {
  // A port that can be listened on, so that only the collision can refuse it.
  const std::string port = std::to_string(freePort());
  writeRecord("http://company.example", "{\"server\":\"http://company.example\",\"port\":" + port + "}");
  writeRecord("http://other.example", "{\"server\":\"http://other.example\",\"port\":" + port + "}");
  auto r = start("http://company.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kOriginsMustRemainSeparate);
}

TEST_F(RecordsTest, FailedStartLeavesNoListener) {
  const int port = freePort();
  StartOptions options;
  // A fixed port lets the test know which one to probe after the failure.
  options.portForAttempt = [port](int) { return port; };
  // A records directory that cannot be created, even by root.
  auto r = Server::start("http://company.example", kArchive, "/proc/kestrune-no-such/company-ui", options);
  ASSERT_FALSE(r);
  net::io_context ioc;
  tcp::acceptor probe(ioc);
  probe.open(tcp::v4());
  beast::error_code ec;
  // Binding with an error code reports a held port as a test failure instead of throwing.
  probe.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  EXPECT_FALSE(ec) << "the port is still held: " << ec.message();
}

}  // namespace
}  // namespace kestrune::localui
