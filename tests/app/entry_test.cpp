// The App's entry into the company web workspace and its company server
// address, with the real local UI server and the dashboard archive the build
// embeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.h"
#include "fake_shell.h"
#include "shell/assets.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

// Builds an App on the fake application and the embedded assets, then checks how the company
// address is normalised and when the local UI server is started, reused, replaced and closed. The
// harness sets or clears KESTRUNE_COMPANY_URL before building the App and clears it afterwards, so
// a value from outside or from an earlier test cannot leak in. The helpers below take the port and
// key out of an entry address and try a real connection to see whether a port still listens. The
// directory is declared before the App and so outlives it.
struct EntryHarness {
  test::TempDir dir;
  std::unique_ptr<App> app;
  test::FakeApplication* fake = nullptr;

  explicit EntryHarness(const char* companyEnv = nullptr) {
    if (companyEnv) setenv("KESTRUNE_COMPANY_URL", companyEnv, 1);
    else unsetenv("KESTRUNE_COMPANY_URL");
    AppConfig c;
    c.dataDir = dir.path();
    c.makeApplication = [this](const shell::ApplicationOptions& o) {
      auto a = std::make_unique<test::FakeApplication>(o);
      // The App takes ownership of the fake, so this pointer is valid only while the App keeps it.
      fake = a.get();
      return a;
    };
    c.sleepStarter = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    c.assets = findAsset;
    app = std::make_unique<App>(std::move(c));
    unsetenv("KESTRUNE_COMPANY_URL");
  }
};

int portOf(const std::string& address) {
  auto colon = address.find(':', address.find("//") + 2);
  return std::stoi(address.substr(colon + 1));
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string keyOf(const std::string& entry) {
  // 17 is the length of "/__kestrune_boot/", so the key runs from there up to the "?".
  auto start = entry.find("/__kestrune_boot/") + 17;
  return entry.substr(start, entry.find('?') - start);
}

}  // namespace

TEST(AppCompanyAddress, StoredOrConfiguredAddressIsNormalised) {
  // The scheme is lowered; the host keeps its case.
  EXPECT_EQ(EntryHarness(" HTTPS://Corp.Example/ ").app->companyURL(), "https://Corp.Example");
  // A scheme other than http or https gives the same empty address as no setting at all.
  EXPECT_EQ(EntryHarness("ftp://corp.example").app->companyURL(), "");
  EXPECT_EQ(EntryHarness().app->companyURL(), "");
}

TEST(AppCompanyEntry, ReusesTheServerForTheSameRootAndReplacesItForAnother) {
  ASSERT_TRUE(findAsset("company-dashboard.zip")) << "the build embeds the dashboard archive";
  EntryHarness h;
  auto first = h.app->companyUIEntry("http://127.0.0.1:9", "resume");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->rfind("http://127.0.0.1:", 0), 0u) << *first;
  EXPECT_NE(first->find("/__kestrune_boot/"), std::string::npos);
  EXPECT_NE(first->find("?ui_locale=zh#resume"), std::string::npos) << *first;
  EXPECT_EQ(keyOf(*first).size(), 64u);

  auto again = h.app->companyUIEntry("http://127.0.0.1:9", std::string(48, 'a'));
  ASSERT_TRUE(again);
  // Only the fragment differs between the two entries; a new port or key would mean the server had
  // been restarted.
  EXPECT_EQ(portOf(*again), portOf(*first));
  EXPECT_EQ(keyOf(*again), keyOf(*first));
  EXPECT_NE(again->find("#" + std::string(48, 'a')), std::string::npos);

  auto other = h.app->companyUIEntry("https://corp.example", "resume");
  ASSERT_TRUE(other);
  EXPECT_NE(portOf(*other), portOf(*first));
  EXPECT_NE(keyOf(*other), keyOf(*first));
  EXPECT_FALSE(accepts(portOf(*first)));
  EXPECT_TRUE(accepts(portOf(*other)));
  EXPECT_EQ(h.app->companyUIOrigin(), other->substr(0, other->find("/__kestrune_boot/")));

  // Shutting the desktop down closes the local UI server.
  ASSERT_TRUE(h.app->serviceShutdown());
  EXPECT_FALSE(accepts(portOf(*other)));
  EXPECT_EQ(h.app->companyUIOrigin(), "");
}

TEST(AppCompanyEntry, FailedStartKeepsThePreviousServer) {
  EntryHarness h;
  auto first = h.app->companyUIEntry("http://127.0.0.1:9", "resume");
  ASSERT_TRUE(first);
  auto bad = h.app->companyUIEntry("not a root", "resume");
  EXPECT_FALSE(bad);
  // The old server must still be listening after the failed start, so it may not be closed before
  // its replacement is running.
  EXPECT_TRUE(accepts(portOf(*first)));
  EXPECT_EQ(h.app->companyUIOrigin(), first->substr(0, first->find("/__kestrune_boot/")));
}
