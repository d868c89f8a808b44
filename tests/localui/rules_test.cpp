// Rules checked without a network: ranges, content types, proxy selection.
#include <gtest/gtest.h>

#include "localui/archive.h"
#include "localui/proxy_rules.h"
#include "localui/static_files.h"
#include "localui/upstream_proxy.h"

namespace kestrune::localui {
namespace {

TEST(RulesTest, ArchivePaths) {
  for (const char* good : {"index.html", "assets/app.js", "a/b/c", "ü.txt"}) EXPECT_TRUE(isValidArchivePath(good)) << good;
  for (const char* bad : {"", ".", "..", "a/../b", "a//b", "/a", "a/", "./a", "\xff"})
    EXPECT_FALSE(isValidArchivePath(bad)) << bad;
}

TEST(RulesTest, ContentTypes) {
  EXPECT_EQ(contentTypeFor("index.html", ""), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/APP.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("a/b.svg", ""), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("font.woff2", ""), "font/woff2");
  EXPECT_EQ(contentTypeFor("LICENSE", "plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeFor("blob", std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(contentTypeFor("blob", std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

TEST(RulesTest, HttpDates) {
  EXPECT_EQ(httpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(parseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(parseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(parseHttpDate("Tue Nov 14 22:13:20 2023"), 1700000000);
  EXPECT_EQ(parseHttpDate("yesterday"), std::nullopt);
}

TEST(RulesTest, Ranges) {
  std::vector<ByteRange> out;
  EXPECT_EQ(parseRange("bytes=0-0,-1", 10, out), RangeStatus::ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].start, 9u);
  EXPECT_EQ(parseRange("bytes=-0", 10, out), RangeStatus::noOverlap);
  EXPECT_EQ(parseRange("bytes=10-", 10, out), RangeStatus::noOverlap);
  EXPECT_EQ(parseRange("bytes=a-", 10, out), RangeStatus::invalid);
  EXPECT_EQ(parseRange("bytes=-", 10, out), RangeStatus::invalid);
  EXPECT_EQ(parseRange("bytes=-20", 10, out), RangeStatus::ok);
  EXPECT_EQ(out.front().length, 10u);
}

TEST(RulesTest, OutgoingProxySelection) {
  auto root = parseRoot("https://company.example:8443");
  ASSERT_TRUE(root);
  ProxySettings none;
  EXPECT_FALSE(proxyFor(none, *root).value());

  ProxySettings s{"http://plain-proxy:3128", "http://user:secret@tls-proxy:8080", ""};
  auto chosen = proxyFor(s, *root);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->host, "tls-proxy");
  EXPECT_EQ((*chosen)->port, "8080");
  EXPECT_EQ((*chosen)->authorization, "Basic dXNlcjpzZWNyZXQ=");

  struct Case {
    std::string noProxy;
    bool direct;
  };
  for (const auto& c : std::vector<Case>{{"*", true},
                                         {"company.example", true},
                                         {"pany.example", false},
                                         {".example", true},
                                         {"company.example:8443", true},
                                         {"company.example:443", false},
                                         {"other.example, company.example", true}}) {
    s.noProxy = c.noProxy;
    auto r = proxyFor(s, *root);
    ASSERT_TRUE(r);
    EXPECT_EQ(!r->has_value(), c.direct) << c.noProxy;
  }
  s.noProxy = "10.0.0.0/8";
  auto ip = parseRoot("http://10.1.2.3");
  EXPECT_FALSE(proxyFor(s, *ip).value());
  auto loopback = parseRoot("http://127.0.0.1:9000");
  s.noProxy.clear();
  EXPECT_FALSE(proxyFor(s, *loopback).value());
  s.httpProxy = "socks5://proxy:1080";
  EXPECT_FALSE(proxyFor(s, *ip));
}

TEST(RulesTest, RootParts) {
  auto root = parseRoot("https://[::1]:8443/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->host, "::1");
  EXPECT_EQ(root->port, "8443");
  EXPECT_EQ(root->authority, "[::1]:8443");
  EXPECT_EQ(root->origin, "https://[::1]:8443");
  auto plain = parseRoot("http://company.example");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, "80");
}

}  // namespace
}  // namespace kestrune::localui
