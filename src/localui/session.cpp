/*
 * Serves one client connection from its first byte to its close. run reads a request header and
 * handle answers it from memory or passes it to proxyRequest, which pairs sendRequest with
 * relayResponse over an upstream connection. The bool each answer returns says whether the client
 * connection can carry another request. All of it runs on the session's worker, where waiting and
 * deadline tell the sweep when it may call stop. stop closes the sockets, pending operations then
 * fail, and the coroutines unwind by themselves.
 */
#include "localui/session.h"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <optional>

#include "base/log.h"
#include "localui/boot_page.h"
#include "localui/header_text.h"
#include "localui/message_reader.h"
#include "localui/request_rules.h"
#include "localui/static_files.h"
#include "localui/texts.h"

namespace kestrune::localui {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

// Errors come back as values, so a failed read or write can be handled where it happens instead of
// ending in the catch of run.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// 1 MiB, applied to request headers and to upstream response headers alike.
constexpr size_t kHeaderLimit = 1 << 20;
// Reads into a flat buffer are as large as its free capacity, up to 64 KiB.
constexpr size_t kReadBufferSize = 64 * 1024;
// Beast's parsers refuse large bodies by default; here bodies are passed on in pieces and not held
// whole, so the limit is lifted.
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
// How long, and how much, a closing connection is read and dropped.
constexpr auto kLingerLimit = 2s;
// 4 MiB. Whichever limit is reached first ends the linger.
constexpr size_t kLingerBytes = 4 << 20;

// The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both. Its running
// time does not depend on where the bytes differ.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The deadline set here covers the first request: a client that connects and sends nothing is held
// to the header limit, not the longer idle limit.
Session::Session(Server::Impl& server, Worker& worker, tcp::socket socket)
    : deadline(std::chrono::steady_clock::now() + server.headerReadLimit),
      server_(server),
      worker_(worker),
      client_(std::move(socket)) {}

// Must run on the session's worker, as the sweep and Server::close do. stopped_ is set before the
// sockets close, so that the coroutine resumed by the failing operation sees a stop and sends no
// error answer.
void Session::stop() {
  stopped_ = true;
  beast::error_code ec;
  client_.shutdown(tcp::socket::shutdown_both, ec);
  client_.close(ec);
  if (upstream_) upstream_->close();
}

awaitable<void> Session::run() {
  // Holds the session until run ends. Being declared before unregister, it is released after it,
  // so the set never keeps a pointer to a freed session.
  auto self = shared_from_this();
  // close may have gone through this worker's sessions before this coroutine began; registering
  // now would leave a session that nothing stops.
  if (server_.closed) co_return;
  worker_.sessions.insert(this);
  // A destructor, so that the entry goes on every way out, exceptions included.
  struct Unregister {
    Session* s;
    ~Unregister() { s->worker_.sessions.erase(s); }
  } unregister{this};
  try {
    bool first = true;
    while (!stopped_) {
      // Puts the session under the sweep's deadline until the header is in.
      waiting = true;
      // Bytes left in buffer_ are the start of a request sent ahead, so there is nothing to wait
      // for.
      if (!first && buffer_.size() == 0) {
        // Between requests only the idle limit applies; the header limit
        // starts with the first byte of the next request.
        deadline = std::chrono::steady_clock::now() + server_.idleLimit;
        auto [ec, n] = co_await client_.async_read_some(buffer_.prepare(4096), tuple);
        if (ec) break;
        buffer_.commit(n);
      }
      if (!first) deadline = std::chrono::steady_clock::now() + server_.headerReadLimit;
      first = false;
      // A parser reads one message, so each request gets its own; buffer_ lives on and carries
      // over what was read too far.
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kNoBodyLimit);
      auto ec = co_await readHeader(client_, buffer_, parser);
      // From here the sweep leaves the session alone, so a long upload or stream is not cut off by
      // the header limit.
      waiting = false;
      if (ec) {
        // In these cases the client has gone or the session is being stopped, so there is nobody
        // to answer.
        if (stopped_ || ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
          break;
        // The request could not be parsed, so the answer is built on an empty header instead of
        // half-read fields.
        http::request_header<> bare;
        bare.version(11);
        if (ec == http::error::header_limit)
          co_await answerPlain(bare, http::status::request_header_fields_too_large,
                               kHeaderFieldsTooLarge, false);
        else
          co_await answerPlain(bare, http::status::bad_request, kBadRequest, false);
        break;
      }
      if (!co_await handle(parser)) break;
    }
    if (lingerOnClose_ && !stopped_) co_await linger();
  } catch (const std::exception& e) {
    // One bad connection never takes the server down.
    logLine(std::string("local ui session: ") + e.what());
  }
  // Also reached after stop, when the sockets are closed already; the errors that gives are
  // ignored.
  beast::error_code ec;
  client_.shutdown(tcp::socket::shutdown_send, ec);
  client_.close(ec);
  if (upstream_) upstream_->close();
}

// Closing a socket with unread input can make TCP reset the connection, and the client may then
// lose the answer just sent. So the sending side is shut first and input is read and dropped until
// the client closes, kLingerBytes is reached or the sweep stops the session.
awaitable<void> Session::linger() {
  beast::error_code ec;
  client_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // There is no timer here: waiting and deadline hand the time limit to the sweep, so the real end
  // can come one sweep interval late.
  waiting = true;
  deadline = std::chrono::steady_clock::now() + kLingerLimit;
  size_t dropped = 0;
  char sink[4096];
  while (!stopped_ && dropped < kLingerBytes) {
    auto [rec, n] = co_await client_.async_read_some(asio::buffer(sink), tuple);
    if (rec) break;
    dropped += n;
  }
}

awaitable<bool> Session::answerPlain(const http::request_header<>& req, http::status status,
                                     std::string_view body, bool keep) {
  StaticResponse res{status, req.version() ? req.version() : 11};
  setSecurityHeaders(res.base());
  if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  // The body is a view, not a copy, so the text must outlive the write; the callers pass
  // constants.
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.content_length(body.size());
  // A connection that is not kept may still have request body bytes coming in, which is what
  // linger drains.
  if (!keep) lingerOnClose_ = true;
  co_return co_await sendAnswer(res, req.method() == http::verb::head, keep);
}

awaitable<bool> Session::sendAnswer(StaticResponse& res, bool headOnly, bool keep) {
  res.keep_alive(keep);
  if (headOnly) {
    // A HEAD answer keeps the Content-Length of the full body but sends none of it, so just the
    // header is written.
    http::response_serializer<http::span_body<const char>> sr{res};
    auto [ec, n] = co_await http::async_write_header(client_, sr, tuple);
    co_return !ec && keep;
  }
  auto [ec, n] = co_await http::async_write(client_, res, tuple);
  co_return !ec && keep;
}

awaitable<bool> Session::serveStatic(const http::request_header<>& req, std::string_view urlPath,
                                     std::string_view name, const ArchiveFile& file, bool keep) {
  StaticResponse res{http::status::ok, req.version()};
  setSecurityHeaders(res.base());
  // res merely views its body, so any text made for it needs an owner that lasts through the send;
  // storage lives in this coroutine's frame.
  std::string storage;
  serveArchiveFile(req, urlPath, name, file, res, storage);
  // Hashed names under assets/ never change, so browsers may keep them.
  if (name.starts_with("assets/") && res.result() != http::status::moved_permanently)
    res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  co_return co_await sendAnswer(res, req.method() == http::verb::head, keep);
}

// The order of the checks matters: framing, target, admission, boot address, cookie, and then the
// API or the archive. A request reaches the company server or an archive file only after passing
// the ones before.
awaitable<bool> Session::handle(RequestParser& parser) {
  const auto& req = parser.get().base();
  // A body whose end cannot be known, or that would reach the company
  // server with codings left undone, ends the connection here: whatever
  // follows it must never be read as a request of its own.
  switch (transferCoding(req, req.version())) {
    case TransferCoding::invalid:
      co_return co_await answerPlain(req, http::status::bad_request, kBadRequest, false);
    case TransferCoding::notImplemented:
      co_return co_await answerPlain(req, http::status::not_implemented, kNotImplemented, false);
    case TransferCoding::none:
    case TransferCoding::chunked:
      break;
  }
  // A body the handler does not read leaves the connection unusable.
  const bool keep = parser.get().keep_alive() && parser.is_done();
  // An invalid target is answered with keep false, so the connection closes even when the request
  // had no body.
  const RoutedTarget routed = routeTarget(req.target());
  if (routed.route == Route::invalid)
    co_return co_await answerPlain(req, http::status::bad_request, kBadRequest, false);

  // Other names for the loopback address are how DNS rebinding gets in;
  // foreign origins and cross-site contexts are how other pages get in.
  if (!isAdmitted(req, server_.listenHost, server_.originText))
    co_return co_await answerPlain(req, http::status::forbidden, kForbidden, keep);

  // This stands before the cookie check because the window has no cookie yet; the path itself
  // carries the key. It is GET alone: a HEAD for the same address goes on to the cookie check.
  if (routed.route == Route::local && req.method() == http::verb::get &&
      sameSecret(routed.path, server_.bootPath)) {
    std::string_view page = bootPageHtml();
    StaticResponse res{http::status::ok, req.version()};
    setSecurityHeaders(res.base());
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // No lifetime is given, so the browser drops the cookie with its session. HttpOnly hides it
    // from page scripts.
    res.set(http::field::set_cookie,
            server_.cookie + "=" + server_.keyText + "; Path=/; HttpOnly; SameSite=Strict");
    res.body() = http::span_body<const char>::value_type(page.data(), page.size());
    res.content_length(page.size());
    co_return co_await sendAnswer(res, false, keep);
  }

  auto cookie = findCookie(req, server_.cookie);
  if (!cookie || !sameSecret(*cookie, server_.keyText))
    co_return co_await answerPlain(req, http::status::forbidden, kForbidden, keep);

  // keep is not passed on: proxyRequest reads the body itself and works out whether the connection
  // can continue.
  if (routed.route == Route::api) co_return co_await proxyRequest(parser);

  if (req.method() != http::verb::get && req.method() != http::verb::head)
    co_return co_await answerPlain(req, http::status::method_not_allowed, "", keep);

  const std::string& path = routed.path;
  // A local path begins with "/", since routeTarget refuses other targets, so substr(1) stays in
  // range; "/" gives an empty name.
  std::string_view name = std::string_view(path).substr(1);
  if (!name.empty() && !isValidArchivePath(name))
    co_return co_await answerPlain(req, http::status::not_found, kNotFound, keep);
  if (!name.empty()) {
    if (const ArchiveFile* file = server_.archive.file(name))
      co_return co_await serveStatic(req, path, name, *file, keep);
  }
  // A missing "img/logo.png" has a dot in its last part and gets 404, while "settings/users" has
  // none and falls through to index.html. A missing script thus is not answered with the page's
  // HTML.
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.find('.') != std::string_view::npos || name.starts_with("assets/") ||
      name.starts_with("__kestrune_"))
    co_return co_await answerPlain(req, http::status::not_found, kNotFound, keep);
  // Every other extension-less route belongs to the single-page application.
  const ArchiveFile* index = server_.archive.file("index.html");
  // start refuses an archive without index.html; this keeps the dereference below valid all the
  // same.
  if (!index) co_return co_await answerPlain(req, http::status::not_found, kNotFound, keep);
  co_return co_await serveStatic(req, "/", "index.html", *index, keep);
}

// Sends the request in one of three ways: the head alone, the head and a raw copy of a body of
// known length, or a body of unknown length chunked anew. The result names the side that failed,
// because a lost client ends the session while a lost upstream can still be retried or answered
// with 502. bodyDone turns true once the whole body has been passed on.
template <class Stream>
awaitable<Session::SendResult> Session::sendRequest(Stream& up,
                                                    http::request<http::buffer_body>* chunked,
                                                    RequestParser& parser, bool expectContinue,
                                                    bool& bodyDone) {
  if (parser.is_done()) {
    auto [ec, n] = co_await asio::async_write(up, asio::buffer(requestText_), tuple);
    co_return ec ? SendResult::upstreamFailed : SendResult::sent;
  }
  // The body comes through in pieces as large as the read buffer.
  buffer_.reserve(kReadBufferSize);
  // The client may hold its body back until it sees this, so the server answers the expectation
  // itself before it reads on.
  if (expectContinue) {
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client_, asio::buffer(interim), tuple);
    if (ec) co_return SendResult::clientFailed;
  }
  if (auto length = parser.content_length()) {
    // The header and whatever of the body has already arrived go out together.
    size_t first = static_cast<size_t>(std::min<std::uint64_t>(buffer_.size(), *length));
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(requestText_),
                                                   asio::buffer(buffer_.data().data(), first)};
    auto [ec, n] = co_await asio::async_write(up, pieces, tuple);
    if (ec) co_return SendResult::upstreamFailed;
    // Consumed after the write, because pieces points into this memory.
    buffer_.consume(first);
    switch (co_await relay_.copyExact(client_, buffer_, up, *length - first)) {
      case RelayResult::done:
        bodyDone = true;
        co_return SendResult::sent;
      case RelayResult::readFailed:
        co_return SendResult::clientFailed;
      case RelayResult::writeFailed:
        co_return SendResult::upstreamFailed;
    }
  }
  // Only a body of unknown length gets here, in a message of its own fields.
  if (!chunked) co_return SendResult::upstreamFailed;
  http::request<http::buffer_body>& out = *chunked;
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  http::request_serializer<http::buffer_body> sr{out};
  {
    // The head goes out alone, before the first body read, so the upstream has it even if the
    // client is slow to send.
    auto [ec, n] = co_await http::async_write_header(up, sr, tuple);
    if (ec) co_return SendResult::upstreamFailed;
  }
  char* buf = relay_.buffer();
  for (;;) {
    if (!parser.is_done()) {
      // The parser decodes into buf and lowers size to the room left over.
      parser.get().body().data = buf;
      parser.get().body().size = Relay::kBufferSize;
      auto ec = co_await readSome(client_, buffer_, parser);
      // need_buffer means that the piece is full, not that the read failed.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return SendResult::clientFailed;
      // Bytes decoded are capacity minus room left: with a capacity of 100 and 60 left, 40 were
      // written.
      out.body().size = Relay::kBufferSize - parser.get().body().size;
      // An empty piece would read as the end of a chunked body.
      out.body().data = out.body().size ? buf : nullptr;
      out.body().more = !parser.is_done();
      if (out.body().size == 0 && out.body().more) continue;
    } else {
      // The input is finished but the serializer is not: an empty last piece with more false lets
      // it write the closing chunk.
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(up, sr, tuple);
    // Here need_buffer says that the serializer has sent this piece and wants the next.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return SendResult::upstreamFailed;
    if (sr.is_done()) {
      bodyDone = true;
      co_return SendResult::sent;
    }
  }
}

// Reads the upstream's answer and passes it to the client as a tunnel, as a body of known length
// or as a stream. answered turns true just before the first byte goes to the client. Until then a
// failure can still become a retry or a 502 in proxyRequest; after it, the connection can just be
// cut.
template <class Stream>
awaitable<Session::ResponseOutcome> Session::relayResponse(Stream& up, UpstreamConn& conn,
                                                           RequestParser& parser,
                                                           bool requestDone) {
  ResponseOutcome outcome;
  const auto& req = parser.get();
  const bool head = req.method() == http::verb::head;
  const bool upgrade = isUpgradeRequest(req.base());
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (;;) {
    // Each interim answer is a message of its own and uses up a parser.
    rp.emplace();
    rp->header_limit(kHeaderLimit);
    rp->body_limit(kNoBodyLimit);
    // The answer to a HEAD may announce a length but has no body; without skip the parser would
    // wait for one.
    if (head) rp->skip(true);
    auto ec = co_await readHeader(up, conn.buffer, *rp);
    if (ec) co_return outcome;
    int status = rp->get().result_int();
    if (status / 100 != 1 || status == 101) break;
    // Interim answers (100, 103) are the transport's business, not the page's.
  }
  const int status = rp->get().result_int();
  // A 401 from the login address means that the sign-in itself was refused, not that a session
  // expired, so it is not reported.
  if (status == 401 && server_.onSessionRejected && req.count(http::field::authorization) > 0 &&
      !req.target().starts_with("/api/auth/login"))
    server_.onSessionRejected();
  auto& m = rp->get();
  auto& h = m.base();
  // A switch of protocol that the client did not ask for counts as no answer and ends as a 502.
  if (status == 101 && !upgrade) co_return outcome;

  if (status == 101) {
    // Rewritten in place: the parser no longer looks at the fields.
    h.version(req.version());
    if (!rewriteResponseHeaders(h, server_.root, true)) co_return outcome;
    outcome.answered = true;
    responseHead(headText_, h);
    auto [ec, n] = co_await asio::async_write(client_, asio::buffer(headText_), tuple);
    if (!ec) {
      // Both buffers go along because they can hold bytes read past the headers, which already
      // belong to the new protocol. clientKeep and upstreamReusable stay unset, as neither
      // connection speaks HTTP afterwards.
      co_await tunnel(client_, buffer_, up, conn.buffer, [this, &conn] {
        beast::error_code ignored;
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
        conn.close();
      });
    }
    co_return outcome;
  }

  const bool bodyless = head || status == 204 || status == 304;
  // If part of the request body is still unread, it would be taken for the next request, so the
  // client connection must close.
  outcome.clientKeep = req.keep_alive() && requestDone;
  const auto length = rp->content_length();
  if (bodyless || length) {
    // The common case, a small answer of known length: its head is written
    // straight into text rather than rewritten in its fields.
    std::optional<std::uint64_t> known;
    // Also filled in for a HEAD or 304 answer, whose head may state a length although no body
    // follows.
    if (length) known = *length;
    if (!answerHead(headText_, h, server_.root, req.version(), known, outcome.clientKeep))
      co_return outcome;
    outcome.answered = true;
    if (bodyless) {
      auto [ec, n] = co_await asio::async_write(client_, asio::buffer(headText_), tuple);
      if (ec) co_return ResponseOutcome{true, false, false};
      outcome.upstreamReusable = rp->is_done() && rp->keep_alive();
      co_return outcome;
    }
    // The header and whatever of the body has already arrived go out together.
    size_t first = static_cast<size_t>(std::min<std::uint64_t>(conn.buffer.size(), *length));
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(headText_),
                                                   asio::buffer(conn.buffer.data().data(), first)};
    auto [ec, n] = co_await asio::async_write(client_, pieces, tuple);
    if (ec) co_return ResponseOutcome{true, false, false};
    conn.buffer.consume(first);
    // The length has been promised already, so a short copy can be shown to the client just by
    // closing.
    if (co_await relay_.copyExact(up, conn.buffer, client_, *length - first) != RelayResult::done)
      co_return ResponseOutcome{true, false, false};
    // The body went around the parser, so is_done() would not tell; copyExact has moved exactly
    // the announced length, and keep_alive() is what remains to ask.
    outcome.upstreamReusable = rp->keep_alive();
    co_return outcome;
  }

  h.version(req.version());
  if (!rewriteResponseHeaders(h, server_.root, false)) co_return outcome;
  // The length is unknown, so an HTTP/1.1 client gets chunks. HTTP/1.0 has no chunked coding.
  if (req.version() >= 11)
    m.chunked(true);
  else
    outcome.clientKeep = false;  // the end of the body is the end of the connection
  m.keep_alive(outcome.clientKeep);
  outcome.answered = true;
  // A second message, because rp's body describes where the parser writes while res's body
  // describes what the serializer sends.
  http::response<http::buffer_body> res;
  res.base() = h;
  http::response_serializer<http::buffer_body> sr{res};
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  // A stream may stay silent for long after its header; without this the page would wait for the
  // first event to learn the status.
  if (conn.buffer.size() == 0) {
    // Nothing of the body yet: the page gets the header now.
    auto [ec, n] = co_await http::async_write_header(client_, sr, tuple);
    if (ec) co_return ResponseOutcome{true, false, false};
  }
  char* buf = relay_.buffer();
  for (;;) {
    if (!rp->is_done()) {
      rp->get().body().data = buf;
      rp->get().body().size = Relay::kBufferSize;
      auto ec = co_await readSome(up, conn.buffer, *rp);
      if (ec == http::error::need_buffer) ec = {};
      // Cut short: the page must see the stream break.
      if (ec) co_return ResponseOutcome{true, false, false};
      res.body().size = Relay::kBufferSize - rp->get().body().size;
      res.body().data = res.body().size ? buf : nullptr;
      res.body().more = !rp->is_done();
      // Unlike in sendRequest, the header may still be unsent here, and then even an empty piece
      // goes to the serializer so that the header leaves.
      if (res.body().size == 0 && res.body().more && sr.is_header_done()) continue;
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(client_, sr, tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ResponseOutcome{true, false, false};
    if (sr.is_done()) break;
  }
  // An answer cut off or ended by the close of the connection fails one of the two tests, so the
  // connection is not pooled.
  outcome.upstreamReusable = rp->is_done() && rp->keep_alive();
  co_return outcome;
}

// Builds the request head once, then sends it over a pooled or new connection, with a second round
// if a pooled one fails before answering. It returns whether the client connection can take
// another request.
awaitable<bool> Session::proxyRequest(RequestParser& parser) {
  auto& req = parser.get();
  const bool upgrade = isUpgradeRequest(req.base());
  const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  const UpstreamSettings& settings = server_.upstream;
  // A plain http proxy takes the absolute address.
  const bool viaProxy = settings.proxy && !settings.target.tls;
  std::string absolute;
  if (viaProxy) absolute = server_.root.origin + std::string(req.target());
  const std::string_view target =
      viaProxy ? std::string_view(absolute) : std::string_view(req.target());
  const std::string_view proxyAuthorization =
      viaProxy ? std::string_view(settings.proxy->authorization) : std::string_view();
  std::optional<http::request<http::buffer_body>> chunked;
  if (parser.chunked() && !parser.content_length() && !parser.is_done()) {
    // A body of unknown length goes through the serializer, which needs
    // the head as fields.
    auto& out = chunked.emplace();
    // Beast's method() throws on verb::unknown, so a method it does not know is copied by its
    // text.
    if (req.method() == http::verb::unknown)
      out.method_string(req.method_string());
    else
      out.method(req.method());
    out.version(11);
    rewriteRequestHeaders(req.base(), out.base(), server_.root, upgrade);
    out.chunked(true);
    out.target(target);
    if (!proxyAuthorization.empty()) out.set(http::field::proxy_authorization, proxyAuthorization);
  } else {
    std::optional<std::uint64_t> length;
    if (auto known = parser.content_length()) length = *known;
    requestHeadText(requestText_, req.base(), server_.root, upgrade, target, length,
                    proxyAuthorization);
  }
  // True from the start for a request without a body; otherwise sendRequest sets it.
  bool bodyDone = parser.is_done();
  // These methods ask for no change, so sending one twice does no harm. A POST may have been
  // carried out before the connection broke, and a body already passed on cannot be read again.
  const bool replayable =
      parser.is_done() && (req.method() == http::verb::get || req.method() == http::verb::head ||
                           req.method() == http::verb::options);

  // Gives up on the upstream and answers 502, unless the session was stopped. It captures locals
  // by reference, so it must be awaited inside this function.
  auto unavailable = [&]() -> awaitable<bool> {
    if (upstream_) upstream_->close();
    upstream_.reset();
    if (stopped_) co_return false;
    co_return co_await answerPlain(req.base(), http::status::bad_gateway, kCompanyServerUnavailable,
                                   req.keep_alive() && bodyDone);
  };

  for (int round = 0; round < 2; ++round) {
    // Kept in upstream_ rather than in a local, so that stop can close the connection while a read
    // or write on it is pending.
    upstream_ = co_await worker_.idle.acquire();
    // A stop during the wait above found no upstream_ to close, so it is checked before anything
    // is sent; run closes the connection.
    if (stopped_) co_return false;
    const bool reused = upstream_ != nullptr;
    if (!reused) {
      auto connected =
          co_await connectUpstream(server_.upstream, upstream_, worker_.ioc.get_executor());
      if (!connected) {
        if (!stopped_) logLine("local ui proxy: " + connected.error().message());
        co_return co_await unavailable();
      }
      worker_.idle.lend(*upstream_);
    }
    UpstreamConn& conn = *upstream_;
    // Plain if/else, not ?:, around co_await: g++ 12 can take the wrong arm.
    SendResult sent;
    if (conn.secure())
      sent = co_await sendRequest(*conn.connection.tls, chunked ? &*chunked : nullptr, parser,
                                  expectContinue, bodyDone);
    else
      sent = co_await sendRequest(conn.connection.socket, chunked ? &*chunked : nullptr, parser,
                                  expectContinue, bodyDone);
    // With the client gone there is nobody to answer, and the half-sent request makes the
    // connection unfit for the pool; run closes it.
    if (sent == SendResult::clientFailed || stopped_) co_return false;
    ResponseOutcome outcome;
    // If the upstream failed during sending, outcome stays as constructed, unanswered, and takes
    // the retry or 502 path below.
    if (sent == SendResult::sent) {
      if (conn.secure())
        outcome = co_await relayResponse(*conn.connection.tls, conn, parser, bodyDone);
      else
        outcome = co_await relayResponse(conn.connection.socket, conn, parser, bodyDone);
    }
    if (stopped_) co_return false;
    if (!outcome.answered) {
      // A pooled connection the company server had already dropped gets
      // one more try on a fresh one, when the request can be sent again.
      if (reused && replayable && round == 0) {
        conn.close();
        upstream_.reset();  // no longer carries a request while the next is found
        continue;
      }
      co_return co_await unavailable();
    }
    // After close the pool has been cleared or is about to be, so the connection is closed instead
    // of returned.
    if (outcome.upstreamReusable && upstream_ && !server_.closed) {
      worker_.idle.put(std::move(upstream_));
    } else if (upstream_) {
      upstream_->close();
      upstream_.reset();
    }
    // The tunnel's callback closes client_, so the socket is checked as well.
    co_return outcome.clientKeep&& client_.is_open();
  }
  co_return co_await unavailable();
}

}  // namespace kestrune::localui
