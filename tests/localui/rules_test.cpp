// Rules checked without a network: ranges, content types, request rules, message reading.
#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

#include "localui/archive.h"
#include "localui/header_text.h"
#include "localui/message_reader.h"
#include "localui/proxy_rules.h"
#include "localui/request_rules.h"
#include "localui/static_files.h"

namespace kestrune::localui {
namespace {

// A path is a list of names joined by single slashes. No name may be empty, "." or "..", which
// also rules out leading and trailing slashes. Non-ASCII names pass as UTF-8, but the lone byte
// 0xff is not valid UTF-8.
TEST(RulesTest, ArchivePaths) {
  for (const char* good : {"index.html", "assets/app.js", "a/b/c", "ü.txt"})
    EXPECT_TRUE(isValidArchivePath(good)) << good;
  for (const char* bad : {"", ".", "..", "a/../b", "a//b", "/a", "a/", "./a", "\xff"})
    EXPECT_FALSE(isValidArchivePath(bad)) << bad;
}

// The extension decides first and in any letter case, even when the content is empty. The content
// is examined for names such as LICENSE or blob, which have no extension.
TEST(RulesTest, ContentTypes) {
  EXPECT_EQ(contentTypeFor("index.html", ""), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/APP.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("a/b.svg", ""), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("font.woff2", ""), "font/woff2");
  EXPECT_EQ(contentTypeFor("LICENSE", "plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeFor("blob", std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  // The explicit length is needed because a string built from the literal alone would stop at the
  // leading zero byte and be empty.
  EXPECT_EQ(contentTypeFor("blob", std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// Dates are written in one form but read in three, where the two-digit year 23 means 2023.
// Unreadable text gives nullopt rather than 0, since 0 is itself a valid time.
TEST(RulesTest, HttpDates) {
  EXPECT_EQ(httpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(parseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(parseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(parseHttpDate("Tue Nov 14 22:13:20 2023"), 1700000000);
  EXPECT_EQ(parseHttpDate("yesterday"), std::nullopt);
}

TEST(RulesTest, Ranges) {
  std::vector<ByteRange> out;
  // For 10 bytes of content, "0-0" is the first byte and "-1" the last one, so the second range
  // starts at 10 - 1 = 9.
  EXPECT_EQ(parseRange("bytes=0-0,-1", 10, out), RangeStatus::ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].start, 9u);
  // A suffix of zero bytes and a start just past the last offset, 9, are well formed but select
  // nothing, so they are told apart from text that cannot be parsed.
  EXPECT_EQ(parseRange("bytes=-0", 10, out), RangeStatus::noOverlap);
  EXPECT_EQ(parseRange("bytes=10-", 10, out), RangeStatus::noOverlap);
  EXPECT_EQ(parseRange("bytes=a-", 10, out), RangeStatus::invalid);
  EXPECT_EQ(parseRange("bytes=-", 10, out), RangeStatus::invalid);
  EXPECT_EQ(parseRange("bytes=-20", 10, out), RangeStatus::ok);
  // A suffix longer than the content is cut to all 10 bytes. The vector is shared by all the
  // calls, so this also requires that the one-byte range from the first call is no longer at the
  // front.
  EXPECT_EQ(out.front().length, 10u);
}

// Host must appear exactly once and match. Origin may be absent, empty or the server's own, and
// Sec-Fetch-Site may be absent, "same-origin" or "none". Repeating any of the three refuses the
// request, even when the values agree.
TEST(RulesTest, Admission) {
  const std::string host = "127.0.0.1:4000", own = "http://127.0.0.1:4000";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool admitted;
  };
  // The comparisons are on text: "localhost:4000" fails although it usually reaches the same
  // machine, and an origin that differs only in its port, 4001 instead of 4000, is foreign.
  const std::vector<Case> cases = {
      {"host alone", {{"Host", host}}, true},
      {"no host", {}, false},
      {"two hosts", {{"Host", host}, {"Host", host}}, false},
      {"another name", {{"Host", "localhost:4000"}}, false},
      {"own origin", {{"Host", host}, {"Origin", own}}, true},
      {"empty origin", {{"Host", host}, {"Origin", ""}}, true},
      {"foreign origin", {{"Host", host}, {"Origin", "http://127.0.0.1:4001"}}, false},
      {"origin twice", {{"Host", host}, {"Origin", own}, {"Origin", own}}, false},
      {"same-origin", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"none", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, true},
      {"same-site", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"cross-site", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"fetch site twice",
       {{"Host", host}, {"Sec-Fetch-Site", "none"}, {"sec-fetch-site", "none"}},
       false},
  };
  for (const auto& c : cases) {
    http::fields fields;
    // insert keeps fields of the same name side by side, where set would replace them and the
    // duplicate cases would test nothing. Field names ignore case, so "sec-fetch-site" counts as a
    // repeat.
    for (const auto& [k, v] : c.fields) fields.insert(k, v);
    EXPECT_EQ(isAdmitted(fields, host, own), c.admitted) << c.name;
  }
}

TEST(RulesTest, TransferCodings) {
  struct Case {
    std::vector<std::string> fields;
    unsigned version;
    TransferCoding coding;
  };
  // Several fields count as one joined list. Anything but an absent field is invalid in HTTP/1.0.
  // In 1.1, "chunked" has to come last and appear once, and empty elements are invalid. A
  // well-formed list that needs more than plain chunked, such as "gzip, chunked" or a parameter,
  // is notImplemented instead.
  const std::vector<Case> cases = {
      {{}, 11, TransferCoding::none},
      {{}, 10, TransferCoding::none},
      {{"chunked"}, 11, TransferCoding::chunked},
      {{" Chunked\t"}, 11, TransferCoding::chunked},
      {{"chunked"}, 10, TransferCoding::invalid},
      {{"xchunked"}, 11, TransferCoding::invalid},
      {{"chunked, identity"}, 11, TransferCoding::invalid},
      {{"chunked", "identity"}, 11, TransferCoding::invalid},
      {{"chunked, chunked"}, 11, TransferCoding::invalid},
      {{"chunked", "chunked"}, 11, TransferCoding::invalid},
      {{""}, 11, TransferCoding::invalid},
      {{"gzip,,chunked"}, 11, TransferCoding::invalid},
      {{"gzip, chunked"}, 11, TransferCoding::notImplemented},
      {{"gzip", "chunked"}, 11, TransferCoding::notImplemented},
      {{"chunked;x=1"}, 11, TransferCoding::notImplemented},
  };
  for (const auto& c : cases) {
    http::fields fields;
    std::string name;
    for (const auto& v : c.fields) {
      fields.insert(http::field::transfer_encoding, v);
      // The brackets show in a failure message whether a list came in one field or in several.
      name += "[" + v + "]";
    }
    EXPECT_EQ(transferCoding(fields, c.version), c.coding) << name << " HTTP/" << c.version;
  }
}

// The route is chosen from the raw target, before decoding: "/%61pi/x" decodes to "/api/x" yet
// stays local, and "/api" without the slash is local too. Only local routes return a path, which
// is percent-decoded and has no query.
TEST(RulesTest, Targets) {
  struct Case {
    std::string target;
    Route route;
    std::string path;
  };
  // Under /api/, dot segments, encoded slashes and backslashes, and semicolons are refused,
  // whether the dots are plain or encoded. Names that merely contain dots, such as "..c" and
  // "...", pass, and so does anything after the question mark. Local paths are decoded but not
  // collapsed, so "/docs/%2e%2e/x" yields "/docs/../x".
  const std::vector<Case> cases = {
      {"/", Route::local, "/"},
      {"/chat?x=1", Route::local, "/chat"},
      {"/docs/%2e%2e/x", Route::local, "/docs/../x"},
      {"/%61pi/x", Route::local, "/api/x"},
      {"/api", Route::local, "/api"},
      {"/api/x?next=../y", Route::api, ""},
      {"/api/a.b/..c/...", Route::api, ""},
      {"/api/", Route::api, ""},
      {"/api/../admin", Route::invalid, ""},
      {"/api/..%2Fadmin", Route::invalid, ""},
      {"/api/%2e%2E/admin", Route::invalid, ""},
      {"/api/.%2e", Route::invalid, ""},
      {"/api/./x", Route::invalid, ""},
      {"/api/x/.", Route::invalid, ""},
      {"/api/a%2fb", Route::invalid, ""},
      {"/api/a%5cb", Route::invalid, ""},
      {"/api/a%5Cb", Route::invalid, ""},
      {"/api/..%5cadmin", Route::invalid, ""},
      {"/api/..%5C..%5Cadmin", Route::invalid, ""},
      {"/api/..;/admin", Route::invalid, ""},
      {"/api/x;y/..", Route::invalid, ""},
      {"/api/x;jsessionid=1", Route::invalid, ""},
      {"/api/%2e%2e;/admin", Route::invalid, ""},
      {"/api/x?a=1;b=2", Route::api, ""},
      {"/api/x?path=..%5c", Route::api, ""},
      {"/docs/a;b", Route::local, "/docs/a;b"},
      {"*", Route::invalid, ""},
      {"http://127.0.0.1/api/x", Route::invalid, ""},
      {"", Route::invalid, ""},
      {"/a b", Route::invalid, ""},
  };
  for (const auto& c : cases) {
    auto routed = routeTarget(c.target);
    EXPECT_EQ(routed.route, c.route) << c.target;
    EXPECT_EQ(routed.path, c.path) << c.target;
  }
}

// Messages fed to the parser in pieces of every size, as reads deliver them.
TEST(RulesTest, MessagesReadInPieces) {
  const std::string head = "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string message;
    bool complete;
    std::string body;
  };
  // The "cut short" message lacks only its final line feed, so the parser must still be waiting
  // when the input runs out.
  const std::vector<Case> cases = {
      {"empty chunked body", head + "0\r\n\r\n", true, ""},
      {"empty chunked body with a trailer", head + "0\r\nX-T: 1\r\n\r\n", true, ""},
      {"chunks", head + "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", true, "abcd"},
      {"cut short", head + "0\r\n\r", false, ""},
  };
  for (const auto& c : cases) {
    // Sizes 1 to 6 put the read boundaries at different places, including inside the chunk sizes,
    // the line ends and the closing "0\r\n\r\n".
    for (size_t piece = 1; piece <= 6; ++piece) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      http::request_parser<http::buffer_body> parser;
      boost::beast::flat_buffer buffer;
      std::string body;
      char room[64];
      // Declared once per message, next to the parser and buffer, because parseBuffered receives
      // it by reference on every call for that message.
      bool stalled = false;
      boost::beast::error_code ec;
      // Running out of input also ends the loop, which is how the incomplete message finishes
      // without the parser being done.
      for (size_t at = 0; at < c.message.size() && !parser.is_done();) {
        size_t n = std::min(piece, c.message.size() - at);
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), c.message.data() + at, n);
        // Bytes copied into the prepared space become readable only once they are committed.
        buffer.commit(n);
        at += n;
        // Parses repeatedly before adding another piece. need_buffer means that room was full or
        // not yet supplied, and without an error any leftover bytes deserve another call.
        // need_more leaves this loop to fetch the next piece.
        do {
          // Noted before the call, because the header may be completed during it. In that case
          // room was never handed to the parser, and the size read afterwards would say nothing
          // about it.
          const bool inBody = parser.is_header_done();
          if (inBody) {
            parser.get().body().data = room;
            parser.get().body().size = sizeof room;
          }
          parseBuffered(parser, buffer, ec, stalled);
          // The parser lowers size by what it writes, so the difference is the number of new
          // bytes. For the chunk "abc" read whole, 64 - 61 = 3 bytes are appended.
          if (inBody) body.append(room, sizeof room - parser.get().body().size);
          // Bytes past the header wait for the next call.
        } while (ec == http::error::need_buffer ||
                 (!ec && !parser.is_done() && buffer.size() != 0));
        // need_more is normal between pieces; any other error left over from the inner loop is a
        // failure.
        ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message();
      }
      EXPECT_EQ(parser.is_done(), c.complete);
      EXPECT_EQ(body, c.body);
    }
  }
}

// A field longer than Beast can store is a header over the limit, not an
// exception out of the parser.
TEST(RulesTest, OverlongFieldIsAHeaderOverTheLimit) {
  // One field is overlong in its value and the other in its name, so both lengths are covered.
  for (const std::string& field :
       {"X-Big: " + std::string(70000, 'a'), "X-" + std::string(70000, 'b') + ": 1"}) {
    http::request_parser<http::buffer_body> parser;
    // The limit of 1048576 bytes is far above this message of about 70000, so the expected
    // header_limit cannot come from the total size of the header.
    parser.header_limit(1 << 20);
    boost::beast::flat_buffer buffer;
    const std::string message = "GET / HTTP/1.1\r\nHost: a\r\n" + field + "\r\n\r\n";
    auto space = buffer.prepare(message.size());
    std::memcpy(space.data(), message.data(), message.size());
    buffer.commit(message.size());
    boost::beast::error_code ec;
    bool stalled = false;
    parseBuffered(parser, buffer, ec, stalled);
    EXPECT_EQ(ec, http::error::header_limit);
  }
}

// The search covers all Cookie fields in order and the first match wins, so "second" is not
// returned. Surrounding quotes are removed, and names must match in full: "kestrune_ui" does not
// find "kestrune_ui_1".
TEST(RulesTest, Cookies) {
  http::fields fields;
  fields.insert(http::field::cookie, "a=1; kestrune_ui_1=\"first\"");
  fields.insert(http::field::cookie, "kestrune_ui_1=second");
  EXPECT_EQ(findCookie(fields, "kestrune_ui_1"), "first");
  EXPECT_EQ(findCookie(fields, "a"), "1");
  EXPECT_EQ(findCookie(fields, "kestrune_ui"), std::nullopt);
}

// The text written straight for small answers must be exactly what rewriting
// the fields and writing them out gives, for every kind of answer.
TEST(RulesTest, AnswerHeadTextIsTheRewrittenFields) {
  auto root = parseRoot("https://company.example:8443");
  ASSERT_TRUE(root);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // An empty reason leaves the reason unset. redirectRefused marks the cases in which both ways of
  // building the head must fail.
  struct Case {
    const char* name;
    unsigned status;
    std::string reason;
    Fields fields;
    bool redirectRefused = false;
  };
  // Repeated names, mixed case and several Connection fields are here because the two
  // implementations could easily differ on them. Connection and Proxy-Connection can name further
  // fields to drop, so X-Private, X-Other and X-Last depend on fields found elsewhere in the same
  // header.
  const Case cases[] = {
      {"plain json", 200, "OK", {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"hop-by-hop, cookies and the server's own security fields go",
       200,
       "",
       {{"Connection", "keep-alive, X-Private"},
        {"Keep-Alive", "timeout=5"},
        {"X-Private", "1"},
        {"x-private", "2"},
        {"Set-Cookie", "a=1"},
        {"set-cookie2", "b=2"},
        {"Transfer-Encoding", "chunked"},
        {"Cache-Control", "public"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Referrer-Policy", "unsafe-url"},
        {"X-Content-Type-Options", "none"},
        {"Proxy-Connection", "X-Other"},
        {"X-Other", "3"},
        {"ETag", "\"v1\""},
        {"Vary", "Accept"},
        {"Vary", "Origin"}}},
      {"a redirect under /api/ is reduced to its path",
       302,
       "Found",
       {{"location", "https://company.example:8443/api/next?x=1"}, {"Location", "/elsewhere"}, {"X-A", "a"}}},
      {"a redirect by path", 307, "", {{"Location", "/api/more?page=2"}, {"Content-Length", "0"}}},
      {"a redirect elsewhere is refused", 302, "", {{"Location", "https://evil.example/api/x"}}, true},
      {"a redirect out of /api/ is refused", 301, "", {{"Location", "/admin"}}, true},
      {"a redirect through an encoded backslash is refused",
       302,
       "",
       {{"Location", "/api/..%5Cadmin"}},
       true},
      {"a redirect through a path parameter is refused",
       302,
       "",
       {{"Location", "/api/..;/admin"}},
       true},
      {"no content", 204, "No Content", {{"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}}},
      {"many Connection fields, the last naming a field",
       200,
       "",
       {{"Connection", "keep-alive"},
        {"Connection", "X-A"},
        {"Proxy-Connection", "X-B"},
        {"connection", "x-c"},
        {"Connection", ""},
        {"Connection", "X-Last"},
        {"X-A", "1"},
        {"X-B", "2"},
        {"X-C", "3"},
        {"X-Last", "4"},
        {"X-Kept", "5"}}},
  };
  for (const auto& c : cases) {
    // Each case runs in 2 x 2 x 2 = 8 combinations of version, keep-alive and length.
    for (unsigned version : {10u, 11u}) {
      for (bool keep : {false, true}) {
        for (std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(42)}) {
          SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version) + (keep ? " keep" : " close") +
                       (length ? " length" : " no length"));
          http::response_header<> in;
          in.result(c.status);
          if (!c.reason.empty()) in.reason(c.reason);
          for (const auto& [name, value] : c.fields) in.insert(name, value);

          http::response<http::empty_body> rewritten;
          rewritten.base() = in;
          // The version is set after the copy, because assigning the base also copies the version
          // held by the input.
          rewritten.version(version);
          // Works in place on the copy, so answerHead below still gets the untouched input. The
          // expected text is computed rather than spelled out, so a change to the header rules has
          // to be made in both implementations.
          auto ok = rewriteResponseHeaders(rewritten.base(), *root, false);
          std::string text;
          auto written = answerHead(text, in, *root, version, length, keep);
          ASSERT_EQ(bool(ok), !c.redirectRefused);
          ASSERT_EQ(bool(written), !c.redirectRefused);
          // A refused redirect has no head to compare, so only the error messages must agree.
          if (c.redirectRefused) {
            EXPECT_EQ(written.error().message(), ok.error().message());
            continue;
          }
          // A given length replaces the one received: in "plain json", 42 takes the place of 2.
          if (length) rewritten.content_length(*length);
          // Must follow the rewrite, which drops Connection fields. Beast writes "close" for 1.1
          // without keep-alive and "keep-alive" for 1.0 with it, and needs no field in the other
          // two combinations.
          rewritten.keep_alive(keep);
          std::string expected;
          responseHead(expected, rewritten.base());
          EXPECT_EQ(text, expected);
        }
      }
    }
  }
}

// Likewise for the head of a request on its way to the company server.
TEST(RulesTest, RequestHeadTextIsTheRewrittenFields) {
  auto root = parseRoot("https://company.example:8443");
  ASSERT_TRUE(root);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // upgrade is passed to both implementations as given; the test does not derive it from the
  // fields.
  struct Case {
    const char* name;
    http::verb method;
    const char* methodText;  // for methods Beast does not know
    Fields fields;
    bool upgrade = false;
  };
  const Case cases[] = {
      {"a plain GET", http::verb::get, "", {{"Host", "127.0.0.1:9"}, {"Accept", "*/*"}}},
      {"the page's own fields go, Authorization stays",
       http::verb::post,
       "",
       {{"Host", "127.0.0.1:9"},
        {"Cookie", "kestrune_ui_1=secret"},
        {"Origin", "http://127.0.0.1:9"},
        {"Referer", "http://127.0.0.1:9/x"},
        {"Forwarded", "for=1.2.3.4"},
        {"X-Forwarded-For", "1.2.3.4"},
        {"x-forwarded-host", "evil"},
        {"Content-Length", "5"},
        {"Expect", "100-continue"},
        {"Connection", "keep-alive, X-Secret"},
        {"X-Secret", "1"},
        {"Proxy-Authorization", "Basic page"},
        {"TE", "trailers"},
        {"Authorization", "Bearer t"},
        {"Content-Type", "application/json"}}},
      {"a WebSocket upgrade",
       http::verb::get,
       "",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}, {"Origin", "x"}},
       true},
      {"an unknown method", http::verb::unknown, "PROPFIND", {{"Depth", "1"}}},
      {"many Connection fields, the last naming a field",
       http::verb::get,
       "",
       {{"Connection", "X-A"},
        {"Proxy-Connection", "X-B"},
        {"Connection", "keep-alive"},
        {"proxy-connection", "x-c"},
        {"Connection", "X-Last"},
        {"X-A", "1"},
        {"X-B", "2"},
        {"X-C", "3"},
        {"X-Last", "4"},
        {"X-Kept", "5"}}},
  };
  for (const auto& c : cases) {
    for (std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
      // An empty value stands for a direct connection, and any other for one through a proxy that
      // needs credentials.
      for (std::string_view auth : {"", "Basic cHJveHk6cHc="}) {
        SCOPED_TRACE(std::string(c.name) + (length ? " length" : "") + (auth.empty() ? "" : " proxy"));
        http::request_header<> in;
        // Beast throws when method is given verb::unknown, so such a method has to be set by its
        // text.
        if (c.method == http::verb::unknown)
          in.method_string(c.methodText);
        else
          in.method(c.method);
        in.target("/api/x?y=1");
        in.version(11);
        for (const auto& [name, value] : c.fields) in.insert(name, value);
        // Through a proxy the request line carries the absolute URL, so that the proxy knows where
        // to connect; directly it carries only the path and query.
        std::string target = auth.empty() ? "/api/x?y=1" : "https://company.example:8443/api/x?y=1";

        http::request<http::buffer_body> out;
        if (c.method == http::verb::unknown)
          out.method_string(in.method_string());
        else
          out.method(in.method());
        out.version(11);
        // Fills out from the page's request. The length, target and proxy credentials are added
        // afterwards, as requestHeadText takes them as separate arguments.
        rewriteRequestHeaders(in, out.base(), *root, c.upgrade);
        if (length) out.content_length(*length);
        out.target(target);
        // set replaces any field of that name, so the head carries this value once and not the
        // "Basic page" sent by the page.
        if (!auth.empty()) out.set(http::field::proxy_authorization, auth);
        std::string expected;
        requestHead(expected, out.base());

        std::string text;
        requestHeadText(text, in, *root, c.upgrade, target, length, auth);
        EXPECT_EQ(text, expected);
      }
    }
  }
}

// The host loses the IPv6 brackets, while authority and origin keep them because the colons of the
// address would otherwise run into the port. The trailing slash is dropped from the origin, and an
// http root without a port gets 80.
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
