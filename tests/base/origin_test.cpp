#include "base/origin.h"

#include <gtest/gtest.h>

using namespace kestrune;

// The forms the navigation policy and the script checks meet: both sides of
// each comparison go through this one parser.
TEST(Origin, NamesTheOriginAsABrowserDoes) {
  struct Case {
    std::string_view url, origin;
  } cases[] = {
      // Scheme and host in lower case; path, query and fragment dropped.
      {"HTTPS://Company.Example/chat?room=1#top", "https://company.example"},
      {"KESTRUNE://App/login.html", "kestrune://app"},
      // A scheme's own default port is dropped, another scheme's is kept.
      {"http://host:80/", "http://host"},
      {"https://host:443/", "https://host"},
      {"https://host:80/", "https://host:80"},
      {"http://host:443/", "http://host:443"},
      {"wss://host:443/", "wss://host"},
      {"ftp://host:21/", "ftp://host"},
      {"https://host:8443/", "https://host:8443"},
      {"https://host:00443/", "https://host"},
      {"kestrune://app:443/", "kestrune://app:443"},
      // IPv6 stays in brackets, compressed and lower case.
      {"http://[::1]:5000/x", "http://[::1]:5000"},
      {"https://[FE80:0:0:0:0:0:0:1]:443/", "https://[fe80::1]"},
      {"http://[::]/", "http://[::]"},
      // Only what follows the last "@" is the host.
      {"https://user:secret@host/", "https://host"},
      {"https://@host/", "https://host"},
      {"https://company.example@evil.example/", "https://evil.example"},
      {"https://a@b@host:81/", "https://host:81"},
      // The same host however the page writes it.
      {"http://%48ost/", "http://host"},
      {"http://0x7f.0.0.1:9/", "http://127.0.0.1:9"},
      {"blob:https://host/uuid", "https://host"},
      // No authority, or no origin that can be named: nothing.
      {"", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://user@/", ""},
      {"https://:443/", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"file:///etc/passwd", ""},
      {"mailto:hr@example.com", ""},
      {"javascript:alert(1)", ""},
      {"custom://host/", ""},
      {"/login.html", ""},
      {"https://[::1/", ""},
      {"https://[fe80::1%25eth0]/", ""},
      {"https://host:65536/", ""},
      {"https://host:-1/", ""},
      {"https://ho st/", ""},
      {"https://b\u00fccher.example/", ""},
  };
  for (const auto& c : cases) {
    std::string origin = origin::webOrigin(c.url);
    EXPECT_EQ(origin, c.origin) << c.url;
    // A named origin reads back as itself, so a list of origins can hold
    // either the origins or any address of them.
    if (!origin.empty()) {
      EXPECT_EQ(origin::webOrigin(origin), origin) << c.url;
    }
  }
}

TEST(Origin, ListedComparesBothSidesInTheSameForm) {
  const std::vector<std::string> listed = {"kestrune://app", "HTTPS://Company.Example:443/chat"};
  struct Case {
    std::string_view url;
    bool listed;
  } cases[] = {
      {"kestrune://app/index.html", true},
      {"https://company.example/", true},
      {"https://user@COMPANY.example:443/x", true},
      {"http://company.example/", false},
      {"https://company.example:8443/", false},
      {"https://company.example.evil.example/", false},
      {"https://company.example@evil.example/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin::originListed(c.url, listed), c.listed) << c.url;
  // Nothing matches an entry without an origin, not even an address without one.
  EXPECT_FALSE(origin::originListed("about:blank", {"", "about:blank"}));
}
