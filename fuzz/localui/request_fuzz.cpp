// A message as the local UI server reads it: a page's request (first byte
// even) or a company server's answer (odd), fed to the parser in pieces of
// the size the first byte also picks, then put through the request rules
// and the proxy's rewriting. What the server would send on must read back
// as the same well-formed message.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_check.h"
#include "localui/header_text.h"
#include "localui/message_reader.h"
#include "localui/proxy_rules.h"
#include "localui/request_rules.h"

using namespace kestrune;
using namespace kestrune::localui;
namespace beast = boost::beast;

namespace {

const Root& root() {
  static const Root r = *parseRoot("https://company.example:8443");
  return r;
}

// Feeds the bytes in pieces until the parser is done, fails or runs out.
template <bool isRequest>
bool parseAll(http::parser<isRequest, http::buffer_body>& parser, std::string_view input,
              size_t piece) {
  beast::flat_buffer buffer;
  char body[512];
  size_t at = 0;
  bool stalled = false;
  for (;;) {
    if (parser.is_header_done()) {
      parser.get().body().data = body;
      parser.get().body().size = sizeof body;
    }
    beast::error_code ec;
    if (buffer.size()) parseBuffered(parser, buffer, ec, stalled);
    if (parser.is_done()) return true;
    if (ec == http::error::need_buffer || (!ec && buffer.size() != 0)) continue;
    if (ec && ec != http::error::need_more) return parser.is_header_done();
    if (at == input.size()) {
      if (!parser.got_some()) return false;
      parser.put_eof(ec);
      return parser.is_header_done();
    }
    size_t n = std::min(piece, input.size() - at);
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), input.data() + at, n);
    buffer.commit(n);
    at += n;
  }
}

// The header text we would send reads back as the same header.
template <bool isRequest>
void readsBack(const std::string& text, const http::header<isRequest>& sent) {
  http::parser<isRequest, http::empty_body> again;
  again.eager(false);
  if constexpr (!isRequest) again.skip(true);
  beast::error_code ec;
  size_t used = 0;
  try {
    used = again.put(boost::asio::buffer(text), ec);
  } catch (const std::length_error&) {
    return;  // a field Beast cannot store was never ours to send
  }
  FUZZ_CHECK(!ec && again.is_header_done() && used == text.size());
  const auto& got = again.get();
  if constexpr (isRequest) {
    FUZZ_CHECK(got.method_string() == sent.method_string());
    FUZZ_CHECK(got.target() == sent.target());
  } else {
    FUZZ_CHECK(got.result_int() == sent.result_int());
  }
  FUZZ_CHECK(std::distance(got.begin(), got.end()) == std::distance(sent.begin(), sent.end()));
}

void request(std::string_view input, size_t piece) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  if (!parseAll(parser, input, piece)) return;
  const auto& req = parser.get().base();

  (void)isAdmitted(req, "127.0.0.1:4000", "http://127.0.0.1:4000");
  (void)findCookie(req, "kestrune_ui_4000");
  const TransferCoding coding = transferCoding(req, req.version());
  if (coding == TransferCoding::chunked) FUZZ_CHECK(parser.chunked());
  // A body Beast frames as chunked always passes through the coding rule.
  if (parser.chunked()) FUZZ_CHECK(coding != TransferCoding::none);

  const RoutedTarget routed = routeTarget(req.target());
  if (routed.route == Route::api) {
    FUZZ_CHECK(req.target().starts_with("/api/"));
    std::string_view path = req.target().substr(0, req.target().find('?'));
    FUZZ_CHECK(isForwardableApiPath(path));
    FUZZ_CHECK(path.find("/../") == std::string_view::npos && !path.ends_with("/.."));
  }
  if (routed.route == Route::local) FUZZ_CHECK(routed.path.starts_with("/"));

  http::request_header<> out;
  if (req.method() == http::verb::unknown)
    out.method_string(req.method_string());
  else
    out.method(req.method());
  out.target(req.target());
  out.version(11);
  rewriteRequestHeaders(req, out, root(), isUpgradeRequest(req));
  FUZZ_CHECK(out.count(http::field::host) == 1 && out[http::field::host] == root().authority);
  FUZZ_CHECK(out.count(http::field::cookie) == 0 && out.count(http::field::transfer_encoding) == 0);
  FUZZ_CHECK(out.count(http::field::content_length) == 0);
  std::string text;
  requestHead(text, out);
  readsBack(text, out);
}

void response(std::string_view input, size_t piece) {
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  if (!parseAll(parser, input, piece)) return;
  auto& h = parser.get().base();
  const int status = h.result_int();
  if (!rewriteResponseHeaders(h, root(), status == 101)) return;
  FUZZ_CHECK(h.count(http::field::set_cookie) == 0);
  FUZZ_CHECK(h[http::field::cache_control] == "no-store");
  if (h.count(http::field::location)) {
    std::string_view location = h[http::field::location];
    FUZZ_CHECK(isForwardableApiPath(location.substr(0, location.find('?'))));
  }
  std::string text;
  responseHead(text, h);
  readsBack(text, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] >> 1) % 64;
  std::string_view input = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1)
    response(input, piece);
  else
    request(input, piece);
  return 0;
}
