// The request handler's rules, checked against a running server.
#include <gtest/gtest.h>

#include "localui/server.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::localui {
namespace {

using namespace kestrune::test;

// Checks the HTTP rules of a running Server by sending requests over loopback sockets and
// comparing status, body and headers with expected values. Each ServerTest test gets its own
// server in SetUp, fed from a zip of these files built in memory, and a cookie made of that
// server's cookie name and key. Simple requests go through get, which opens a new Conn each time,
// while tests that need repeated headers, raw bytes or a reused connection drive Conn themselves.
// The expected values lean on this table: data.txt is 20 bytes long, which fixes the range
// results, and docs/ is an entry of its own, so /docs names a directory.
const std::map<std::string, std::string> kFiles = {
    {"index.html", "<!doctype html><title>index</title>"},
    {"desktop-login.html", "<!doctype html><title>login</title>"},
    {"assets/app-1a2b3c.js", "console.log(1)"},
    {"data.txt", "0123456789abcdefghij"},
    {"docs/", ""},
    {"docs/guide.md", "# guide"},
};

// Members are destroyed in reverse order, so the server goes away before dir, the directory it was
// started with. Keep dir declared first.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start("http://127.0.0.1:9", makeZip(kFiles), dir.path() / "company-ui");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null server.
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    cookie = server->cookieName() + "=" + server->key();
  }

  // Sends one request on a new connection and returns the whole answer. Extra headers are applied
  // with set, so a name listed twice keeps just its last value, and a Host or Cookie given here
  // replaces the one from makeRequest. Use insert, as HandlerRules does, when a field must be sent
  // twice.
  Reply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
            http::verb method = http::verb::get, bool withCookie = true) {
    Conn conn(server->port());
    auto req = makeRequest(method, target, server->port(), withCookie ? cookie : "");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    conn.send(req);
    // The reader has to know that the request was a HEAD: the answer may announce a Content-Length
    // but carries no body, and a normal read would wait for those bytes.
    return conn.read(method == http::verb::head);
  }

  TempDir dir;
  std::unique_ptr<Server> server;
  std::string cookie;
};

TEST_F(ServerTest, OriginKeyAndCookieName) {
  EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(server->cookieName(), "kestrune_ui_" + std::to_string(server->port()));
  // The key is 64 lowercase hexadecimal digits. The wrong keys in HandlerRules have the same
  // length and alphabet, so they can fail on their value alone and not on their form.
  EXPECT_EQ(server->key().size(), 64u);
  EXPECT_EQ(server->key().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server->base(), "http://127.0.0.1:9");
  // The entry name travels in the fragment, which a browser does not send to the server. That is
  // why the boot page has to pass it on by script.
  EXPECT_EQ(server->entry("resume"), server->origin() + "/__kestrune_boot/" + server->key() + "#resume");
}

// Runs one table of requests, each on its own connection, so a server that closes after a refusal
// cannot affect the next row. SCOPED_TRACE adds the row's name to a failure message.
TEST_F(ServerTest, HandlerRules) {
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string name;
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // False sends no cookie from makeRequest. The wrong key row relies on this to supply its own
    // Cookie field without a valid one beside it.
    bool cookie;
    int status;
    std::string body;  // exact body, or "*" for any
  };
  const std::string index = kFiles.at("index.html");
  // Several rows pin the order of the checks as well as their results. A boot path with a wrong
  // key gives 403 without the cookie but 404 with it, so the cookie is judged before the path.
  // POST to /index.html gives 405 while GET gives 301, so the method is judged before the
  // redirect. Unknown paths fall back to the index page unless they have an extension, lie under
  // assets, use the reserved prefix or contain an empty or dot dot element.
  const std::vector<Case> cases = {
      {"another host name for the address", http::verb::get, "/", {{"Host", "localhost:" + port}}, true, 403, "Forbidden"},
      {"another port in the host", http::verb::get, "/", {{"Host", "127.0.0.1:1"}}, true, 403, "Forbidden"},
      {"foreign origin", http::verb::get, "/", {{"Origin", "http://evil.example"}}, true, 403, "Forbidden"},
      {"own origin", http::verb::get, "/", {{"Origin", "http://127.0.0.1:" + port}}, true, 200, index},
      {"cross-site context", http::verb::get, "/", {{"Sec-Fetch-Site", "cross-site"}}, true, 403, "Forbidden"},
      {"same-origin context", http::verb::get, "/", {{"Sec-Fetch-Site", "same-origin"}}, true, 200, index},
      {"navigation typed or started by the desktop", http::verb::get, "/", {{"Sec-Fetch-Site", "none"}}, true, 200, index},
      // Every other port of 127.0.0.1 is the same site.
      {"same-site context", http::verb::get, "/", {{"Sec-Fetch-Site", "same-site"}}, true, 403, "Forbidden"},
      {"empty fetch site", http::verb::get, "/", {{"Sec-Fetch-Site", ""}}, true, 403, "Forbidden"},
      {"two fetch sites", http::verb::get, "/", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, true, 403, "Forbidden"},
      {"two own origins", http::verb::get, "/", {{"Origin", "http://127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, true, 403, "Forbidden"},
      {"own origin then a foreign one", http::verb::get, "/", {{"Origin", "http://127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, true, 403, "Forbidden"},
      {"no cookie", http::verb::get, "/", {}, false, 403, "Forbidden"},
      {"wrong key", http::verb::get, "/", {{"Cookie", "kestrune_ui_" + port + "=" + std::string(64, 'a')}}, false, 403, "Forbidden"},
      {"boot path with a wrong key and no cookie", http::verb::get, "/__kestrune_boot/" + std::string(64, 'a'), {}, false, 403, "Forbidden"},
      {"root", http::verb::get, "/", {}, true, 200, index},
      {"workspace route", http::verb::get, "/chat", {}, true, 200, index},
      {"deeper route", http::verb::get, "/chat/7", {}, true, 200, index},
      {"route with a query", http::verb::get, "/login?next=%2Fchat", {}, true, 200, index},
      {"directory name", http::verb::get, "/docs", {}, true, 200, index},
      {"existing file", http::verb::get, "/docs/guide.md", {}, true, 200, "# guide"},
      {"missing file with an extension", http::verb::get, "/missing.js", {}, true, 404, "404 page not found"},
      {"missing name under assets", http::verb::get, "/assets/nothing", {}, true, 404, "404 page not found"},
      {"reserved name", http::verb::get, "/__kestrune_anything", {}, true, 404, "404 page not found"},
      {"boot path with a wrong key and the cookie", http::verb::get, "/__kestrune_boot/" + std::string(64, 'a'), {}, true, 404, "404 page not found"},
      {"empty element", http::verb::get, "/docs//guide.md", {}, true, 404, "404 page not found"},
      {"dot dot element", http::verb::get, "/docs/%2e%2e/data.txt", {}, true, 404, "404 page not found"},
      {"index redirect", http::verb::get, "/index.html", {}, true, 301, ""},
      {"POST outside the API", http::verb::post, "/index.html", {}, true, 405, ""},
      {"DELETE of a route", http::verb::delete_, "/chat", {}, true, 405, ""},
      {"HEAD of a file", http::verb::head, "/data.txt", {}, true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server->port());
    auto req = makeRequest(c.method, c.target, server->port(), c.cookie ? cookie : "");
    // Repeated names are sent repeated; Host replaces the one already set.
    for (const auto& [k, v] : c.headers) {
      // makeRequest has already set a Host, so inserting would send two of them and the row would
      // test a duplicate Host instead of a wrong one.
      if (beast::iequals(k, "Host")) {
        req.set(k, v);
      } else {
        // With set, the two own origins would collapse into one valid Origin and the row would get
        // 200 instead of 403.
        req.insert(k, v);
      }
    }
    // For a POST this adds Content-Length: 0, while a GET with an empty body gets no length field.
    req.prepare_payload();
    conn.send(req);
    Reply r = conn.read(c.method == http::verb::head);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    // Every answer carries the security headers.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  }
}

TEST_F(ServerTest, BootSetsTheCookieAndOpensTheWorkspace) {
  Conn conn(server->port());
  // No cookie is passed: the key in the path is what admits this request. The query after the key
  // shows that it is not taken as part of the key.
  auto boot = makeRequest(http::verb::get, "/__kestrune_boot/" + server->key() + "?ui_locale=en", server->port());
  conn.send(boot);
  Reply r = conn.read();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Set-Cookie"), server->cookieName() + "=" + server->key() + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(r.body.find("正在进入工作界面…"), std::string::npos);
  // The page appends its own fragment to the login address, so an entry such as #resume survives
  // the step from the boot path to the application.
  EXPECT_NE(r.body.find("\"/desktop-login.html\" + window.location.hash"), std::string::npos);
  EXPECT_NE(r.body.find("kestrune:ui-locale"), std::string::npos);

  // The next request on the same connection, with the cookie, gets the application.
  auto next = makeRequest(http::verb::get, "/", server->port(), server->cookieName() + "=" + server->key());
  // The cookie was rebuilt from the server's accessors, which matches what a browser would send
  // back because the Set-Cookie check above compares against the same two values.
  conn.send(next);
  Reply page = conn.read();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kFiles.at("index.html"));
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

  // Another method on the boot path is an ordinary request.
  Conn other(server->port());
  auto post = makeRequest(http::verb::post, "/__kestrune_boot/" + server->key(), server->port());
  // This POST carries the right key but no cookie. The expected 403 shows that the key in the path
  // counts for GET and not for POST.
  post.prepare_payload();
  other.send(post);
  EXPECT_EQ(other.read().status, 403);
}

TEST_F(ServerTest, FileHeaders) {
  Reply asset = get("/assets/app-1a2b3c.js");
  EXPECT_EQ(asset.status, 200);
  // The file under assets may be cached for 31536000 seconds, which is 365 days, whereas data.txt
  // and the index page must not be stored.
  EXPECT_EQ(asset.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset.header("Content-Type"), "text/javascript; charset=utf-8");

  Reply data = get("/data.txt");
  EXPECT_EQ(data.header("Cache-Control"), "no-store");
  EXPECT_EQ(data.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(data.header("Accept-Ranges"), "bytes");
  // This is the fixed time 1700000000 that makeZip gives each file. Changing it there breaks this
  // line and the date rows in RangeAndConditionalRequests.
  EXPECT_EQ(data.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_FALSE(data.header("ETag").empty());

  Reply head = get("/data.txt", {}, http::verb::head);
  // A HEAD answer still reports the full 20 bytes that a GET would deliver.
  EXPECT_EQ(head.header("Content-Length"), "20");
  EXPECT_TRUE(head.body.empty());

  Reply redirect = get("/index.html?x=1");
  // The redirect is relative and keeps the query, so ?x=1 is not lost on the way to the index
  // page.
  EXPECT_EQ(redirect.header("Location"), "./?x=1");
}

TEST_F(ServerTest, RangeAndConditionalRequests) {
  // The tag is read from the server instead of being written out here, so the test does not depend
  // on how it is computed.
  const std::string etag = get("/data.txt").header("ETag");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" with status 206 multipart checked separately
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"first bytes", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"end past the size", {{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
      {"start past the size", {{"Range", "bytes=50-"}}, 416, "invalid range: failed to overlap", "bytes */20"},
      {"other unit", {{"Range", "items=0-1"}}, 416, "invalid range", ""},
      {"reversed", {{"Range", "bytes=5-1"}}, 416, "invalid range", ""},
      {"matching entity tag", {{"If-None-Match", etag}}, 304, "", ""},
      {"any entity tag", {{"If-None-Match", "*"}}, 304, "", ""},
      {"other entity tag", {{"If-None-Match", "\"other\""}}, 200, "0123456789abcdefghij", ""},
      {"not modified since", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, "0123456789abcdefghij", ""},
      {"failed precondition", {{"If-Match", "\"other\""}}, 412, "Precondition Failed", ""},
      {"range with a stale validator", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200, "0123456789abcdefghij", ""},
      {"range with a current validator", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", "bytes 0-1/20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get("/data.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
  }

  // Two ranges are answered as multipart, where each part has its own Content-Range. The boundary
  // is not known in advance, so the checks look for a prefix and for fragments of the body.
  Reply multi = get("/data.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/20\r\n\r\n01\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 5-6/20\r\n\r\n56\r\n"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveAcrossRequestsAndMalformedRequests) {
  Conn conn(server->port());
  // Three rounds on one Conn show that each answer is framed correctly: a wrong length would leave
  // bytes that spoil the next read.
  for (int i = 0; i < 3; ++i) {
    conn.send(makeRequest(http::verb::get, "/data.txt", server->port(), cookie));
    EXPECT_EQ(conn.read().body, "0123456789abcdefghij");
  }
  Conn bad(server->port());
  bad.send("GARBAGE\r\n\r\n");
  EXPECT_EQ(bad.read().status, 400);
  Conn absolute(server->port());
  // Host and cookie are both right here, so the 400 comes from the absolute address in the request
  // line, where a plain path is expected.
  absolute.send("GET http://127.0.0.1:" + std::to_string(server->port()) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(server->port()) + "\r\nCookie: " + cookie + "\r\n\r\n");
  EXPECT_EQ(absolute.read().status, 400);
}

// A header field longer than the header store takes is answered like a
// header over the limit; the server goes on serving.
TEST_F(ServerTest, OverlongHeaderFieldsAreAnswered431) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  // 70000 is more than a 16-bit length can express (65535), so a single field is already too long
  // although the header as a whole is far smaller than the 1200000 bytes of the third row.
  const std::string big(70000, 'a');
  struct Case {
    std::string name;
    std::string fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"long value", "X-Big: " + big + "\r\n", 431},
      {"long name", "X-" + big + ": 1\r\n", 431},
      {"header over the whole limit",
       "X-Big: " + std::string(600000, 'b') + "\r\nX-More: " + std::string(600000, 'c') + "\r\n",
       431},
      {"long value in a request with a body", "X-Big: " + big + "\r\nContent-Length: 5\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server->port());
    // Written as raw text because Beast's own request type refuses fields of this length. The five
    // bytes of hello match the Content-Length of the last row.
    conn.send("GET /data.txt HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\n" + c.fields +
              "\r\nhello");
    Reply r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "Request Header Fields Too Large");
    // Works only after the answer has been read in full, since closedByPeer returns false as soon
    // as a byte arrives.
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(get("/data.txt").status, 200);
}

TEST_F(ServerTest, CloseEndsIdleConnections) {
  Conn conn(server->port());
  conn.send(makeRequest(http::verb::get, "/", server->port(), cookie));
  EXPECT_EQ(conn.read().status, 200);
  server->close();
  // The connection is kept alive and idle at this point, so its end must come from close.
  EXPECT_TRUE(conn.closedByPeer());
  // The Conn constructor connects at once and throws when nothing listens on the port any more.
  EXPECT_THROW(Conn again(server->port()), std::exception);
  server->close();  // idempotent
}

// Starts its own server because the fixture offers no way to pass StartOptions. Both limits are
// far below the 15 seconds that closedByPeer waits, so a server that ignored them would make it
// return false.
TEST(ServerLimitsTest, SlowHeadersAndIdleConnectionsAreClosed) {
  TempDir dir;
  StartOptions options;
  options.headerReadLimit = std::chrono::milliseconds(300);
  options.idleLimit = std::chrono::milliseconds(600);
  auto server = Server::start("http://127.0.0.1:9", makeZip({{"index.html", "x"}}), dir.path() / "ui", options);
  ASSERT_TRUE(server);
  const int port = (*server)->port();

  Conn slow(port);
  // The blank line that ends a header is left out on purpose, so the server keeps waiting until
  // headerReadLimit passes. It must then close without sending an answer, because a single byte
  // would make closedByPeer false.
  slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  EXPECT_TRUE(slow.closedByPeer());

  Conn idle(port);
  idle.send(makeRequest(http::verb::get, "/", port, (*server)->cookieName() + "=" + (*server)->key()));
  // This request is complete, so the close that follows tests the idle limit and not the header
  // limit.
  EXPECT_EQ(idle.read().status, 200);
  EXPECT_TRUE(idle.closedByPeer());
}

}  // namespace
}  // namespace kestrune::localui
