// The API proxy against a real upstream on loopback.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <set>

#include "base/json.h"
#include "base/sha256.h"
#include "localui/server.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::localui {
namespace {

using namespace kestrune::test;
namespace websocket = beast::websocket;

// The upstream is started once for the suite and shared, while each test gets its own local
// server, records directory and cookie. Tests therefore can't rely on the upstream being fresh,
// but can close or replace their server freely.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream = new Upstream(); }
  static void TearDownTestSuite() {
    delete upstream;
    upstream = nullptr;
  }

  void SetUp() override { startFor(upstream->root()); }

  // Replaces the server, for tests that need another root than the shared upstream. The old one is
  // destroyed before the new one starts, so the two never run side by side on the same records
  // directory.
  void startFor(const std::string& root) {
    server.reset();
    auto started = Server::start(root, makeZip({{"index.html", "<!doctype html>"}}),
                                 dir.path() / "company-ui");
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    // Name and key belong to this one server, so the cookie has to be made anew with it; an older
    // value would not match.
    cookie = server->cookieName() + "=" + server->key();
  }

  http::request<http::string_body> request(http::verb method, const std::string& target) {
    return makeRequest(method, target, server->port(), cookie);
  }

  // Uses a connection of its own for one request. Tests about keeping connections open use Conn
  // directly. The request is taken by value because preparing it changes its headers.
  Reply roundTrip(http::request<http::string_body> req) {
    Conn conn(server->port());
    // Sets the framing headers from the body. Without them the server could not tell where the
    // body ends.
    req.prepare_payload();
    conn.send(req);
    // An answer to HEAD may declare a length but has no body, so the reader must be told not to
    // wait for one.
    return conn.read(req.method() == http::verb::head);
  }

  static Upstream* upstream;
  TempDir dir;
  std::unique_ptr<Server> server;
  std::string cookie;
};

Upstream* ProxyTest::upstream = nullptr;

// Turns the upstream's echo into a map from lower-case name to values. Repeated fields are kept
// side by side, so "Host: a" and "host: b" give host the values a and b and a comparison with one
// value fails.
std::map<std::string, std::vector<std::string>> seenHeaders(const json::value& echo) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& pair : echo.at("headers").as_array()) {
    std::string name(pair.as_array()[0].as_string());
    // The cast to unsigned char comes first because tolower is undefined for negative values,
    // which a plain char can have.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name].emplace_back(pair.as_array()[1].as_string());
  }
  return out;
}

TEST_F(ProxyTest, RequestHeadersAreRewritten) {
  auto req = request(http::verb::post, "/api/echo/x?a=1&b=%20c");
  req.set(http::field::origin, server->origin());
  req.set(http::field::referer, server->origin() + "/chat");
  req.set(http::field::authorization, "Bearer page-token");
  req.set("X-Forwarded-For", "10.0.0.1");
  req.set("X-Forwarded-Host", "evil.example");
  req.set("forwarded", "for=10.0.0.1");
  req.set("X-Custom", "kept");
  // Naming X-Hop here makes it a field for this connection alone, so the proxy must drop it along
  // with Connection's usual companions, while X-Custom travels on.
  req.set("Connection", "keep-alive, X-Hop");
  req.set("X-Hop", "dropped");
  req.set("Keep-Alive", "timeout=5");
  req.body() = "{\"hello\":1}";
  Reply r = roundTrip(req);
  ASSERT_EQ(r.status, 200) << r.body;
  auto echo = parseJson(r.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->at("method").as_string(), "POST");
  // The target arrives as it was written: "%20" is not decoded and encoded again.
  EXPECT_EQ(echo->at("path_qs").as_string(), "/api/echo/x?a=1&b=%20c");
  EXPECT_EQ(echo->at("body").as_string(), "{\"hello\":1}");
  auto seen = seenHeaders(*echo);
  const std::string authority = "127.0.0.1:" + std::to_string(upstream->port());
  EXPECT_EQ(seen["host"], std::vector<std::string>{authority});
  // The page's origin is the local server; the upstream is shown its own address instead, matching
  // the Host it gets.
  EXPECT_EQ(seen["origin"], std::vector<std::string>{"http://" + authority});
  EXPECT_EQ(seen["authorization"], std::vector<std::string>{"Bearer page-token"});
  EXPECT_EQ(seen["x-custom"], std::vector<std::string>{"kept"});
  // The cookie is on the list because it holds the local server's key, which is no business of the
  // upstream. Forwarding fields sent by the page are dropped and not extended.
  for (const char* gone : {"cookie", "referer", "x-forwarded-for", "x-forwarded-host", "forwarded",
                           "x-hop", "keep-alive"})
    EXPECT_EQ(seen.count(gone), 0u) << gone;
}

// The origin is rewritten only when there is one to rewrite; adding it would make a plain request
// look like one from a page.
TEST_F(ProxyTest, NoOriginHeaderIsAddedWhenThePageSentNone) {
  Reply r = roundTrip(request(http::verb::get, "/api/echo"));
  auto echo = parseJson(r.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(seenHeaders(*echo).count("origin"), 0u);
}

TEST_F(ProxyTest, AnswerHeadersAreRewritten) {
  Reply r = roundTrip(request(http::verb::get, "/api/cookie"));
  EXPECT_EQ(r.status, 200);
  // The browser would store an upstream cookie for the local origin, so it must not get through.
  EXPECT_EQ(r.headers.count(http::field::set_cookie), 0u);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // Counted as well as compared, since a second field next to the first would not show in the
  // value alone.
  EXPECT_EQ(r.headers.count(http::field::cache_control), 1u);
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  // Opened as a document, an answer never runs on the local origin.
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Upstream"), "yes");
  EXPECT_EQ(r.body, "{\"ok\": true}");
}

// A redirect is passed on only if the browser's next request would again go through the proxy to
// the same company server. Its address is then reduced to path and query: root + "/api/abs?y=2"
// becomes "/api/abs?y=2", and "api/relative", resolved against /api/redirect, is expected as
// "/api/relative". A change of host, of scheme or out of "/api/" gives 502.
TEST_F(ProxyTest, Redirects) {
  const std::string root = upstream->root();
  struct Case {
    std::string to;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/api/next?x=1", 302, "/api/next?x=1"},
      {root + "/api/abs?y=2", 302, "/api/abs?y=2"},
      {"api/relative", 302, "/api/relative"},
      {"/login", 502, ""},
      {"http://other.example/api/x", 502, ""},
      {"https://127.0.0.1:" + std::to_string(upstream->port()) + "/api/x", 502, ""},
      {"//other.example/api/x", 502, ""},
      // What the page would ask for next must stay under "/api/" too.
      {"/api/..%2flogin", 502, ""},
      {"/api/%2e%2e/login", 502, ""},
      {"/api/%2E%2E/login", 502, ""},
      {"/api/.%2e/login", 502, ""},
      {"/api/x%2F..%2F..%2Flogin", 502, ""},
      {"/api/..%5clogin", 502, ""},
      {"/api/..;/login", 502, ""},
      {"/api/ok/a.b?c=../d", 302, "/api/ok/a.b?c=../d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string encoded;
    // Encodes the address so that it survives as one query value. A "%" becomes "%25":
    // "..%2flogin" travels as "..%252flogin", and one decoding gives back the text of the table
    // with its own escape intact.
    for (char ch : c.to) {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '.' || ch == '-')
        encoded += ch;
      else {
        // Room for "%", two hex digits and the closing zero. The cast keeps bytes above 127 from
        // being printed as long negative values.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
        encoded += buf;
      }
    }
    Reply r = roundTrip(request(http::verb::get, "/api/redirect?to=" + encoded));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), c.location);
    if (c.status == 502) {
      EXPECT_EQ(r.body, "Company server unavailable");
    }
  }
}

TEST_F(ProxyTest, StreamedAnswerArrivesPieceByPiece) {
  Conn conn(server->port());
  // The id ties this stream to the release request below, so that it lets go this stream and no
  // other.
  conn.send(request(http::verb::get, "/api/stream?id=piece"));
  Reply head = conn.readHeader();
  EXPECT_EQ(head.status, 200);
  // The upstream holds the rest back until released, so this only returns
  // if the first piece was passed on by itself.
  EXPECT_EQ(conn.readBodySome(12), "first-piece;");
  // The body must still be open here: the first 12 bytes, the length of "first-piece;", are
  // through while the answer goes on.
  EXPECT_FALSE(conn.bodyDone());
  // Goes straight to the upstream, so the release does not depend on the proxy under test.
  upstream->direct(http::verb::post, "/_control/release?id=piece");
  // The limit of 1 MiB is far above what is left, so this reads up to the end of the body.
  EXPECT_EQ(conn.readBodySome(1 << 20), "second-piece");
  EXPECT_TRUE(conn.bodyDone());
}

TEST_F(ProxyTest, LargeBodiesBothWays) {
  // Up: a chunked upload of 3 MiB; down: 8 MiB of streamed answer.
  std::string payload(3 << 20, 'x');
  // The letters a to z in turn, so that bytes lost, doubled or moved change the hash; a body of
  // one repeated character would hide a swap.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  auto up = request(http::verb::post, "/api/upload");
  up.body() = payload;
  // Sends the body in chunks with no total length, so the proxy can't know its size beforehand.
  up.chunked(true);
  Conn conn(server->port());
  conn.send(up);
  Reply r = conn.read();
  ASSERT_EQ(r.status, 200);
  auto result = parseJson(r.body);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("size").as_int64(), static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(result->at("sha256").as_string(), sha256Hex(payload));
  // The upstream must see the framing the page used: chunked here, and no transfer coding for the
  // upload with a length further down.
  EXPECT_EQ(result->at("chunked").as_string(), "chunked");
  // The upstream connection stays usable after the upload: nothing was sent
  // past the end of the body.
  conn.send(request(http::verb::get, "/api/echo"));
  auto after = parseJson(conn.read().body);
  ASSERT_TRUE(after);
  // The same peer means the same upstream connection. Stray bytes after the upload would have been
  // read there as the start of the next request.
  EXPECT_EQ(after->at("peer").as_int64(), result->at("peer").as_int64());

  // The same upload with a declared length.
  auto sized = request(http::verb::post, "/api/upload");
  sized.body() = payload;
  sized.prepare_payload();
  conn.send(sized);
  auto sizedResult = parseJson(conn.read().body);
  ASSERT_TRUE(sizedResult);
  EXPECT_EQ(sizedResult->at("sha256").as_string(), sha256Hex(payload));
  EXPECT_EQ(sizedResult->at("chunked").as_string(), "");

  // Down: 8 MiB, streamed without a length and with one.
  for (const char* target : {"/api/big?size=8388608", "/api/big?size=8388608&length=1"}) {
    SCOPED_TRACE(target);
    conn.send(request(http::verb::get, target));
    Reply down = conn.read();
    ASSERT_EQ(down.status, 200);
    // Stops the test on a short body, for which substr below could throw.
    ASSERT_EQ(down.body.size(), 8388608u);
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += static_cast<char>(i);
    // The body repeats the bytes 0 to 255. 8388608 - 768 = 8387840 is 32765 times 256, so the
    // slice starts at byte 0, and a byte lost anywhere before it would shift the pattern.
    EXPECT_EQ(down.body.substr(8388608 - 256 * 3, 256), expected);
  }
  // The connection carried on after both.
  conn.send(request(http::verb::get, "/api/echo"));
  EXPECT_EQ(conn.read().status, 200);
}

TEST_F(ProxyTest, WebSocketEcho) {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(server->port())));
  // The handshake is an ordinary GET that needs the cookie and the page's origin like any other;
  // Beast adds neither by itself.
  ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
    req.set(http::field::cookie, cookie);
    req.set(http::field::origin, server->origin());
  }));
  websocket::response_type answer;
  ws.handshake(answer, "127.0.0.1:" + std::to_string(server->port()), "/api/ws");
  EXPECT_EQ(answer.result_int(), 101);
  // The 101 answer takes a path of its own through the proxy, so the cookie rule is checked on it
  // as well.
  EXPECT_EQ(answer.count(http::field::set_cookie), 0u);
  // The last message of 100000 bytes is there so that data too large for one small read has to
  // pass in both directions.
  for (const std::string& text :
       std::vector<std::string>{"hello", "second message", std::string(100000, 'z')}) {
    ws.write(net::buffer(text));
    // A new buffer for each message, because read appends to what the buffer already holds.
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + text);
  }
  ws.close(websocket::close_code::normal);
}

// A target whose path leaves "/api/" once an upstream normalises it never
// gets there: the boundary is checked on what would be forwarded.
TEST_F(ProxyTest, TargetsThatCouldLeaveTheApiAreRefused) {
  // Dot segments are refused plain or encoded, in any case of the hex digits and also with a ";"
  // part behind them. An encoded slash or backslash is enough by itself, as in "/api/a%2fb",
  // because servers differ on whether it separates segments.
  for (const char* target :
       {"/api/../admin", "/api/..%2fadmin", "/api/..%2Fadmin", "/api/%2e%2e/admin",
        "/api/%2E%2e/admin", "/api/.%2e/admin", "/api/./echo", "/api/echo/.", "/api/echo/..",
        "/api/echo%2F..%2F..%2Fadmin", "/api/a%2fb", "/api/x/%2e/y", "/api/..%5cadmin",
        "/api/..%5Cadmin", "/api/..;/admin", "/api/echo;x/.."}) {
    SCOPED_TRACE(target);
    Reply r = roundTrip(request(http::verb::get, target));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad Request");
    // An answer the proxy makes itself carries the protective headers too, not only one passed on.
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
  // Dots inside names, and anything in the query, are plain data.
  for (const char* target : {"/api/echo/a.b/..c/.d", "/api/echo?next=../admin&x=%2F"}) {
    SCOPED_TRACE(target);
    Reply r = roundTrip(request(http::verb::get, target));
    ASSERT_EQ(r.status, 200);
    auto echo = parseJson(r.body);
    ASSERT_TRUE(echo);
    // Accepted targets reach the upstream letter for letter. "..c" and ".d" are ordinary names
    // that merely begin with dots.
    EXPECT_EQ(echo->at("path_qs").as_string(), target);
  }
}

// Framing the proxy cannot pass on faithfully is refused before anything
// reaches the company server, and the connection ends with the answer, so
// what follows is never read as a request of its own.
TEST_F(ProxyTest, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
  // Each entry of codings is sent as a field of its own, so a list inside one field and the same
  // list spread over two fields can be told apart.
  struct Case {
    std::string name;
    std::string target;
    std::string version;
    std::vector<std::string> codings;
    int status;
  };
  // 400 is for framing from which the end of the body can't be known or which breaks the protocol.
  // "gzip, chunked" has a clear end but a coding the proxy does not handle, hence 501. The last
  // row shows that the check comes before the decision between API and pages.
  const std::vector<Case> cases = {
      {"unknown coding", "/api/echo", "1.1", {"xchunked"}, 400},
      {"chunked not last", "/api/echo", "1.1", {"chunked, identity"}, 400},
      {"only another coding", "/api/echo", "1.1", {"gzip"}, 400},
      {"another coding before chunked", "/api/echo", "1.1", {"gzip, chunked"}, 501},
      {"chunked twice in one field", "/api/echo", "1.1", {"chunked, chunked"}, 400},
      {"chunked twice in two fields", "/api/echo", "1.1", {"chunked", "chunked"}, 400},
      {"empty coding", "/api/echo", "1.1", {""}, 400},
      {"chunked in HTTP/1.0", "/api/echo", "1.0", {"chunked"}, 400},
      {"unknown coding outside the API", "/chat", "1.1", {"xchunked"}, 400},
  };
  // A complete request with the right cookie, so it would be answered if the server ever read it
  // as one.
  const std::string smuggled =
      "GET /api/echo?smuggled=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
      "\r\nCookie: " + cookie + "\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = "POST " + c.target + " HTTP/" + c.version +
                      "\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                      "\r\nCookie: " + cookie + "\r\n";
    for (const auto& coding : c.codings) raw += "Transfer-Encoding: " + coding + "\r\n";
    // The body is well formed as chunks: 5 bytes, then the closing 0 chunk. A reader that took the
    // coding for chunked would find the second request right behind it.
    raw += "\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled;
    Conn conn(server->port());
    conn.send(raw);
    Reply r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 400 ? "Bad Request" : "Not Implemented");
    // HTTP/1.0 closes after an answer by default, so the header is required for 1.1 only.
    if (c.version == "1.1") {
      EXPECT_EQ(r.header("Connection"), "close");
    }
    // The peer closing after one answer shows that the second request got none.
    EXPECT_TRUE(conn.closedByPeer());
  }
  // One final chunked coding is the one that is passed on.
  Conn conn(server->port());
  // Written with a capital C because names of codings are compared without regard to case.
  conn.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
            "\r\nCookie: " + cookie +
            "\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  Reply ok = conn.read();
  ASSERT_EQ(ok.status, 200);
  auto echo = parseJson(ok.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->at("body").as_string(), "hello");
}

// Header fields longer than the parser can store, from either side, end the
// exchange with an answer or a closed connection, never a hung one.
TEST_F(ProxyTest, OverlongFieldsFromEitherSide) {
  // Here the answer's header is the one that is too long. Nothing has gone to the page yet, so a
  // proper 502 can still be sent.
  Reply big = roundTrip(request(http::verb::get, "/api/bigheader"));
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(big.body, "Company server unavailable");

  Conn trailer(server->port());
  // The 70000 bytes stand in a trailer, after the closing chunk, where the body is already
  // complete. Only the end of the connection is checked, not whether an answer came before it.
  trailer.send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nCookie: " + cookie +
               "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " +
               std::string(70000, 't') + "\r\n\r\n");
  EXPECT_TRUE(trailer.closedByPeer());

  // The server itself must outlive both cases and serve a new connection.
  EXPECT_EQ(roundTrip(request(http::verb::get, "/api/echo")).status, 200);
}

TEST_F(ProxyTest, UnreachableUpstreamGives502) {
  // Points the server at a port with no listener. The start still succeeds, as the company server
  // is not needed until a request comes.
  startFor("http://127.0.0.1:" + std::to_string(freePort()));
  Reply r = roundTrip(request(http::verb::get, "/api/anything"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Company server unavailable");
  // Must not be stored, or the browser could go on showing the failure once the company server is
  // back.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// The stream is never released, so a close that waited for running answers would hang here.
TEST_F(ProxyTest, CloseEndsAStreamInProgress) {
  Conn conn(server->port());
  conn.send(request(http::verb::get, "/api/stream?id=never"));
  EXPECT_EQ(conn.readHeader().status, 200);
  EXPECT_EQ(conn.readBodySome(12), "first-piece;");
  server->close();
  EXPECT_TRUE(conn.closedByPeer());
}

TEST_F(ProxyTest, KeepAliveReusesConnections) {
  Conn conn(server->port());
  // Collects the upstream's view of who called. Only the GET rounds add to it, since a HEAD answer
  // has no body to report in.
  std::set<std::int64_t> peers;
  for (int i = 0; i < 20; ++i) {
    // Even rounds send HEAD and odd ones GET on the same connection. If the proxy sent or awaited
    // a body for HEAD, the following GET would read the wrong bytes or hang.
    conn.send(
        request(i % 2 ? http::verb::get : http::verb::head, "/api/echo?n=" + std::to_string(i)));
    Reply r = conn.read(i % 2 == 0);
    ASSERT_EQ(r.status, 200) << i;
    if (i % 2) {
      auto echo = parseJson(r.body);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->at("path_qs").as_string(), "/api/echo?n=" + std::to_string(i));
      peers.insert(echo->at("peer").as_int64());
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // One upstream connection carried them all.
  EXPECT_EQ(peers.size(), 1u);
}

// An https company server: verified against the system's trusted roots
// (here a test authority named by SSL_CERT_FILE), refused when untrusted.
TEST(ProxyTlsTest, HttpsUpstreamIsVerified) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string(),
                    key = (dir.path() / "key.pem").string();
  // A self-signed certificate acts as its own authority, so the same file serves the upstream and
  // SSL_CERT_FILE. The address is named as an IP entry because the root is an IP address, for
  // which a DNS entry would not match.
  Child openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"});
  // Waits for openssl to finish, as the upstream needs both files complete.
  ASSERT_EQ(openssl.wait(), 0);
  Upstream secure(cert, key);
  const std::string archive = makeZip({{"index.html", "<!doctype html>"}});

  auto request = [](Server& server, const std::string& target) {
    Conn conn(server.port());
    conn.send(makeRequest(http::verb::get, target, server.port(),
                          server.cookieName() + "=" + server.key()));
    return conn.read();
  };

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // The variable is set around the start alone. The request below succeeds after it has been
  // removed, so the roots are those read at the start.
  auto trusted = Server::start(secure.root(), archive, dir.path() / "company-ui");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().message();
  Reply ok = request(**trusted, "/api/echo?tls=1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto echo = parseJson(ok.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->at("path_qs").as_string(), "/api/echo?tls=1");
  (*trusted)->close();

  auto untrusted = Server::start(secure.root(), archive, dir.path() / "company-ui");
  // The start succeeds even so: the certificate is judged when a request opens the upstream
  // connection, and the refusal reaches the page as a 502.
  ASSERT_TRUE(untrusted);
  Reply refused = request(**untrusted, "/api/echo");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Company server unavailable");
}

// Through the environment's outgoing proxy: plain http goes to it in
// absolute form with its credentials, https through a CONNECT tunnel, with
// the company server's certificate checked against the root's name.
TEST(ProxyOutgoingTest, CompanyServerThroughTheEnvironmentsProxy) {
  TempDir dir;
  Child proxy(
      {"/usr/bin/python3", std::string(KESTRUNE_SOURCE_DIR) + "/tests/localui/forward_proxy.py"});
  // The proxy's first line is "port N"; substr(5) below drops the five characters "port " in front
  // of the number.
  auto portLine = proxy.readLine();
  ASSERT_TRUE(portLine && portLine->starts_with("port "));
  const std::string proxyAddress = "127.0.0.1:" + portLine->substr(5);
  const std::string archive = makeZip({{"index.html", "<!doctype html>"}});
  auto get = [](Server& server, const std::string& target) {
    Conn conn(server.port());
    conn.send(makeRequest(http::verb::get, target, server.port(),
                          server.cookieName() + "=" + server.key()));
    return conn.read();
  };
  // Clears what the machine running the test may have set, which could send the request elsewhere
  // or past the proxy. REQUEST_METHOD marks a CGI program, in which HTTP_PROXY is commonly
  // ignored.
  for (const char* name : {"NO_PROXY", "no_proxy", "http_proxy", "https_proxy", "REQUEST_METHOD"})
    ::unsetenv(name);

  Upstream plain;
  // The domain .test is reserved and has no public address, so the name can work only if the proxy
  // does the connecting.
  const std::string plainAuthority = "company.test:" + std::to_string(plain.port());
  ::setenv("HTTP_PROXY", ("http://user:pw@" + proxyAddress).c_str(), 1);
  auto viaProxy = Server::start("http://" + plainAuthority, archive, dir.path() / "company-ui");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  Reply r = get(**viaProxy, "/api/echo?via=proxy");
  ASSERT_EQ(r.status, 200) << r.body;
  auto echo = parseJson(r.body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->at("path_qs").as_string(), "/api/echo?via=proxy");
  // The upstream is told the company server's name, not the address of the proxy in between.
  EXPECT_EQ(seenHeaders(*echo)["host"], std::vector<std::string>{plainAuthority});
  // The proxy prints two lines for a request, and they are read in order. Both must be taken here,
  // or the lines of the tunnel below would be compared with these.
  EXPECT_EQ(proxy.readLine(), "seen GET http://" + plainAuthority + "/api/echo?via=proxy HTTP/1.1");
  // The user and password from the proxy's address, in the Base64 form of Basic authentication.
  EXPECT_EQ(proxy.readLine(), "auth Basic dXNlcjpwdw==");
  (*viaProxy)->close();

  const std::string cert = (dir.path() / "cert.pem").string(),
                    key = (dir.path() / "key.pem").string();
  Child openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 key, "-out", cert, "-days", "2", "-subj", "/CN=company.test", "-addext",
                 "subjectAltName=DNS:company.test"});
  ASSERT_EQ(openssl.wait(), 0);
  Upstream secure(cert, key);
  const std::string secureAuthority = "company.test:" + std::to_string(secure.port());
  ::setenv("HTTPS_PROXY", ("http://" + proxyAddress).c_str(), 1);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto tunnelled = Server::start("https://" + secureAuthority, archive, dir.path() / "company-ui");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(tunnelled) << tunnelled.error().message();
  Reply t = get(**tunnelled, "/api/echo?via=tunnel");
  ASSERT_EQ(t.status, 200) << t.body;
  auto tunnelEcho = parseJson(t.body);
  ASSERT_TRUE(tunnelEcho);
  EXPECT_EQ(tunnelEcho->at("path_qs").as_string(), "/api/echo?via=tunnel");
  // With https the proxy learns host and port and no more; the path travels inside the tunnel.
  EXPECT_EQ(proxy.readLine(), "seen CONNECT " + secureAuthority + " HTTP/1.1");
  // This proxy address had no user part, so no credentials may be sent, nor any kept from the
  // first server.
  EXPECT_EQ(proxy.readLine(), "auth -");
}

}  // namespace
}  // namespace kestrune::localui
