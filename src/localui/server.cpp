#include "localui/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "localui/archive.h"
#include "localui/boot_page.h"
#include "localui/origin_records.h"
#include "localui/proxy_rules.h"
#include "localui/static_files.h"
#include "localui/texts.h"
#include "localui/upstream_proxy.h"

namespace kestrune::localui {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using net::awaitable;

namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);

constexpr auto kUpstreamConnectLimit = 30s;
constexpr auto kTlsHandshakeLimit = 10s;
constexpr auto kUpstreamIdleLimit = 90s;
constexpr int kListenAttempts = 16;
constexpr size_t kMaxIdleUpstream = 16;
constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kRelayBufferSize = 256 * 1024;
// Reads into a flat buffer are as large as its free capacity, up to 64 KiB.
constexpr size_t kReadBufferSize = 64 * 1024;
// Long plain bodies move socket to socket through a pipe, never through
// user memory; short ones are not worth the extra calls.
constexpr std::uint64_t kSpliceThreshold = 256 * 1024;
constexpr int kPipeSize = 1 << 20;
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of the first cookie of that name across all Cookie headers.
std::optional<std::string_view> findCookie(const http::fields& headers, std::string_view name) {
  for (auto range = headers.equal_range(http::field::cookie); range.first != range.second; ++range.first) {
    std::string_view list = range.first->value();
    while (!list.empty()) {
      size_t semi = list.find(';');
      std::string_view part = list.substr(0, semi);
      list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

// Header text is built into one re-used string and sent with a single
// write: the serializer's many-piece buffer sequences cost more than the
// copying, and a separate header write would be one more syscall.
void appendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

void requestHead(std::string& out, const http::request_header<>& h) {
  out.clear();
  out += h.method_string();
  out += ' ';
  out += h.target();
  out += ' ';
  appendVersion(out, h.version());
  out += "\r\n";
  appendFields(out, h);
}

void responseHead(std::string& out, const http::response_header<>& h) {
  out.clear();
  appendVersion(out, h.version());
  const unsigned code = h.result_int();
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  std::string_view reason(h.reason().data(), h.reason().size());
  out += reason.empty() ? std::string_view(http::obsolete_reason(static_cast<http::status>(code))) : reason;
  out += "\r\n";
  appendFields(out, h);
}

// One connection to the company server (or through a proxy to it).
struct UpstreamConn {
  explicit UpstreamConn(net::any_io_executor ex) : plain(ex) { buffer.reserve(kReadBufferSize); }
  beast::tcp_stream plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince;

  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : plain; }
  void close() {
    beast::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().close();
  }
  // A pooled connection that the far end closed, or that sent something
  // nobody asked for, cannot carry the next request.
  bool stillUsable() {
    if (!tcp().socket().is_open() || buffer.size() != 0) return false;
    char byte;
    ssize_t n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Session;

struct Worker {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
  std::unordered_set<Session*> sessions;     // touched only on this worker's thread
  std::vector<std::unique_ptr<UpstreamConn>> idle;  // likewise
  // Enforces the header and idle limits of every session of this worker,
  // so that requests themselves never arm a timer.
  std::optional<net::steady_timer> sweep;
};

}  // namespace

struct Server::Impl {
  Root root;
  Archive archive;
  std::string originText;
  std::string listenHost;  // "127.0.0.1:<port>"
  std::string keyText;
  std::string cookie;
  std::string bootPath;
  int portNumber = 0;
  ProxySettings proxySettings;
  std::optional<ProxyEndpoint> proxy;
  std::string proxyError;
  ssl::context tls{ssl::context::tls_client};
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<size_t> nextWorker{0};
  std::atomic<bool> closed{false};
  std::chrono::milliseconds headerReadLimit{10s};
  std::chrono::milliseconds idleLimit{90s};
  // Idle upstream connections across all workers; at most kMaxIdleUpstream.
  std::atomic<size_t> idleUpstream{0};

  awaitable<void> acceptLoop();
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  Session(Server::Impl& server, Worker& worker, tcp::socket socket)
      : server(server), worker(worker), client(std::move(socket)),
        deadline(std::chrono::steady_clock::now() + server.headerReadLimit) {}

  Server::Impl& server;
  Worker& worker;
  beast::tcp_stream client;
  beast::flat_buffer buffer;
  std::unique_ptr<UpstreamConn> upstream;
  std::optional<tcp::resolver> resolver;
  std::unique_ptr<char[]> relay;
  std::string headText;  // header text on its way out, re-used across requests
  int pipeFds[2] = {-1, -1};
  bool stopped = false;

  ~Session() {
    for (int fd : pipeFds)
      if (fd >= 0) ::close(fd);
  }
  // While waiting for a request: the time by which it must have arrived.
  bool waiting = true;
  std::chrono::steady_clock::time_point deadline;

  // Runs on the worker's thread.
  void stop() {
    stopped = true;
    beast::error_code ec;
    client.socket().shutdown(tcp::socket::shutdown_both, ec);
    client.close();
    if (resolver) resolver->cancel();
    if (upstream) upstream->close();
  }


  char* relayBuffer() {
    if (!relay) {
      relay.reset(new char[kRelayBufferSize]);
      buffer.reserve(kReadBufferSize);
    }
    return relay.get();
  }

  awaitable<void> run();
  awaitable<bool> handle(http::request_parser<http::buffer_body>& parser);
  awaitable<bool> answerPlain(const http::request_header<>& req, http::status status, std::string_view body,
                              bool keep);
  awaitable<bool> serveStatic(const http::request_header<>& req, std::string_view urlPath, std::string_view name,
                              const ArchiveFile& file, bool keep);
  awaitable<bool> proxyRequest(http::request_parser<http::buffer_body>& parser);
  awaitable<std::unique_ptr<UpstreamConn>> connectUpstream(std::string& error);
  awaitable<bool> tunnel(UpstreamConn& conn);

  template <class From, class To>
  awaitable<int> pumpExact(From& from, beast::flat_buffer& leftover, To& to, std::uint64_t remaining);
  awaitable<int> spliceExact(beast::tcp_stream& from, beast::tcp_stream& to, std::uint64_t remaining);
  template <class Stream>
  awaitable<int> sendRequest(Stream& up, http::request<http::buffer_body>& out,
                             http::request_parser<http::buffer_body>& parser, bool expectContinue, bool& bodyDone);
  template <class Stream>
  awaitable<bool> relayResponse(Stream& up, UpstreamConn& conn, http::request_parser<http::buffer_body>& parser,
                                bool requestDone, bool& upstreamReusable, bool& answered);
};

awaitable<void> Session::run() {
  auto self = shared_from_this();
  if (server.closed) co_return;
  worker.sessions.insert(this);
  struct Unregister {
    Session* s;
    ~Unregister() { s->worker.sessions.erase(s); }
  } unregister{this};
  try {
    bool first = true;
    while (!stopped) {
      waiting = true;
      if (!first && buffer.size() == 0) {
        // Between requests only the idle limit applies; the header limit
        // starts with the first byte of the next request.
        deadline = std::chrono::steady_clock::now() + server.idleLimit;
        auto [ec, n] = co_await client.async_read_some(buffer.prepare(4096), tuple);
        if (ec) break;
        buffer.commit(n);
      }
      if (!first) deadline = std::chrono::steady_clock::now() + server.headerReadLimit;
      first = false;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kNoBodyLimit);
      auto [ec, n] = co_await http::async_read_header(client, buffer, parser, tuple);
      waiting = false;
      if (ec) {
        if (stopped || ec == http::error::end_of_stream ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::eof)
          break;
        http::request_header<> bare;
        bare.version(11);
        co_await answerPlain(bare,
                             ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                             : http::status::bad_request,
                             ec == http::error::header_limit ? "Request Header Fields Too Large" : "Bad Request",
                             false);
        break;
      }
      if (!co_await handle(parser)) break;
    }
  } catch (const std::exception&) {
    // One bad connection never takes the server down.
  }
  beast::error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.close();
  if (upstream) upstream->close();
}

awaitable<bool> Session::answerPlain(const http::request_header<>& req, http::status status, std::string_view body,
                                     bool keep) {
  http::response<http::span_body<const char>> res{status, req.version() ? req.version() : 11};
  setSecurityHeaders(res.base());
  if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.content_length(body.size());
  res.keep_alive(keep);
  if (req.method() == http::verb::head) {
    http::response_serializer<http::span_body<const char>> sr{res};
    auto [ec, n] = co_await http::async_write_header(client, sr, tuple);
    co_return !ec && keep;
  }
  auto [ec, n] = co_await http::async_write(client, res, tuple);
  co_return !ec && keep;
}

awaitable<bool> Session::serveStatic(const http::request_header<>& req, std::string_view urlPath,
                                     std::string_view name, const ArchiveFile& file, bool keep) {
  StaticResponse res{http::status::ok, req.version()};
  setSecurityHeaders(res.base());
  std::string storage;
  serveArchiveFile(req, urlPath, name, file, res, storage);
  // Hashed names under assets/ never change, so browsers may keep them.
  if (name.starts_with("assets/") && res.result() != http::status::moved_permanently)
    res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  res.keep_alive(keep);
  if (req.method() == http::verb::head || res.result() == http::status::not_modified) {
    http::response_serializer<http::span_body<const char>> sr{res};
    auto [ec, n] = co_await http::async_write_header(client, sr, tuple);
    co_return !ec && keep;
  }
  auto [ec, n] = co_await http::async_write(client, res, tuple);
  co_return !ec && keep;
}

awaitable<bool> Session::handle(http::request_parser<http::buffer_body>& parser) {
  const auto& req = parser.get().base();
  // A body the handler does not read leaves the connection unusable.
  const bool keep = parser.get().keep_alive() && parser.is_done();
  std::string_view target = req.target();
  if (target.empty() || target.front() != '/') co_return co_await answerPlain(req, http::status::bad_request, "Bad Request", false);
  auto url = urls::parse_origin_form(target);
  if (!url) co_return co_await answerPlain(req, http::status::bad_request, "Bad Request", false);
  const std::string path = url->path();

  // Other names for the loopback address are how DNS rebinding gets in;
  // foreign origins and cross-site contexts are how other pages get in.
  const bool hostOk = req.count(http::field::host) == 1 && req[http::field::host] == server.listenHost;
  std::string_view origin = req[http::field::origin];
  const bool originOk = origin.empty() || origin == server.originText;
  const bool siteOk = !beast::iequals(req["Sec-Fetch-Site"], "cross-site");
  if (!hostOk || !originOk || !siteOk) co_return co_await answerPlain(req, http::status::forbidden, kForbidden, keep);

  if (req.method() == http::verb::get && sameSecret(path, server.bootPath)) {
    std::string_view page = bootPageHtml();
    http::response<http::span_body<const char>> res{http::status::ok, req.version()};
    setSecurityHeaders(res.base());
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::set_cookie, server.cookie + "=" + server.keyText + "; Path=/; HttpOnly; SameSite=Strict");
    res.body() = http::span_body<const char>::value_type(page.data(), page.size());
    res.content_length(page.size());
    res.keep_alive(keep);
    auto [ec, n] = co_await http::async_write(client, res, tuple);
    co_return !ec && keep;
  }

  auto cookie = findCookie(req, server.cookie);
  if (!cookie || !sameSecret(*cookie, server.keyText))
    co_return co_await answerPlain(req, http::status::forbidden, kForbidden, keep);

  if (path.starts_with("/api/")) co_return co_await proxyRequest(parser);

  if (req.method() != http::verb::get && req.method() != http::verb::head)
    co_return co_await answerPlain(req, http::status::method_not_allowed, "", keep);

  std::string_view name = std::string_view(path).substr(1);
  if (!name.empty() && !isValidArchivePath(name))
    co_return co_await answerPlain(req, http::status::not_found, kNotFound, keep);
  if (!name.empty()) {
    if (const ArchiveFile* file = server.archive.file(name))
      co_return co_await serveStatic(req, path, name, *file, keep);
  }
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.find('.') != std::string_view::npos || name.starts_with("assets/") || name.starts_with("__kestrune_"))
    co_return co_await answerPlain(req, http::status::not_found, kNotFound, keep);
  // Every other extension-less route belongs to the single-page application.
  const ArchiveFile* index = server.archive.file("index.html");
  if (!index) co_return co_await answerPlain(req, http::status::not_found, kNotFound, keep);
  co_return co_await serveStatic(req, "/", "index.html", *index, keep);
}

awaitable<std::unique_ptr<UpstreamConn>> Session::connectUpstream(std::string& error) {
  const Root& root = server.root;
  if (!server.proxyError.empty()) {
    error = server.proxyError;
    co_return nullptr;
  }
  auto conn = std::make_unique<UpstreamConn>(worker.ioc.get_executor());
  const std::string& host = server.proxy ? server.proxy->host : root.host;
  const std::string& port = server.proxy ? server.proxy->port : root.port;
  resolver.emplace(worker.ioc);
  auto [rec, results] = co_await resolver->async_resolve(host, port, tuple);
  resolver.reset();
  if (rec || stopped) {
    error = "resolve " + host + ": " + rec.message();
    co_return nullptr;
  }
  // Closing the session must also reach a connection still being made.
  upstream = std::move(conn);
  UpstreamConn* c = upstream.get();
  c->plain.expires_after(kUpstreamConnectLimit);
  auto [cec, endpoint] = co_await c->plain.async_connect(results, tuple);
  if (cec || stopped) {
    error = "dial " + host + ":" + port + ": " + cec.message();
    co_return nullptr;
  }
  c->plain.socket().set_option(tcp::no_delay(true));
  if (server.proxy && root.tls()) {
    // A tunnel through the proxy; the company server's TLS runs inside it.
    http::request<http::empty_body> connect{http::verb::connect, root.host + ":" + root.port, 11};
    if (root.host.find(':') != std::string::npos) connect.target("[" + root.host + "]:" + root.port);
    connect.set(http::field::host, connect.target());
    if (!server.proxy->authorization.empty())
      connect.set(http::field::proxy_authorization, server.proxy->authorization);
    auto [wec, wn] = co_await http::async_write(c->plain, connect, tuple);
    http::response_parser<http::empty_body> answer;
    answer.skip(true);
    beast::error_code rec2;
    if (!wec) std::tie(rec2, wn) = co_await http::async_read_header(c->plain, c->buffer, answer, tuple);
    if (wec || rec2 || answer.get().result_int() / 100 != 2 || c->buffer.size() != 0) {
      error = "proxy connect failed";
      co_return nullptr;
    }
  }
  if (root.tls()) {
    c->secure.emplace(std::move(c->plain), server.tls);
    auto& stream = *c->secure;
    boost::system::error_code notAddress;
    net::ip::make_address(root.host, notAddress);
    const bool isAddress = !notAddress;
    if (!isAddress && !SSL_set_tlsext_host_name(stream.native_handle(), root.host.c_str())) {
      error = "tls: cannot set server name";
      co_return nullptr;
    }
    stream.set_verify_callback(ssl::host_name_verification(root.host));
    beast::get_lowest_layer(stream).expires_after(kTlsHandshakeLimit);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple);
    if (hec || stopped) {
      error = "tls handshake: " + hec.message();
      co_return nullptr;
    }
  }
  c->tcp().expires_never();
  co_return std::move(upstream);
}

// Copies exactly `remaining` body bytes from one side to the other, starting
// with those already read into `leftover`. Length-delimited bodies need no
// parsing on the way: the bytes are the body. Returns 0 when done, 1 when
// reading failed, 2 when writing failed.
template <class From, class To>
awaitable<int> Session::pumpExact(From& from, beast::flat_buffer& leftover, To& to, std::uint64_t remaining) {
  if (leftover.size() && remaining) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(leftover.size(), remaining));
    auto [ec, w] = co_await net::async_write(to, net::buffer(leftover.data().data(), n), tuple);
    leftover.consume(n);
    if (ec) co_return 2;
    remaining -= n;
  }
  if constexpr (std::is_same_v<From, beast::tcp_stream> && std::is_same_v<To, beast::tcp_stream>) {
    if (remaining >= kSpliceThreshold) co_return co_await spliceExact(from, to, remaining);
  }
  char* buf = relayBuffer();
  while (remaining) {
    auto [rec, n] = co_await from.async_read_some(
        net::buffer(buf, static_cast<size_t>(std::min<std::uint64_t>(remaining, kRelayBufferSize))), tuple);
    if (n) {
      auto [wec, w] = co_await net::async_write(to, net::buffer(buf, n), tuple);
      if (wec) co_return 2;
      remaining -= n;
    }
    if (rec && remaining) co_return 1;
  }
  co_return 0;
}

// pumpExact's way for plain sockets on both sides, with the same results.
awaitable<int> Session::spliceExact(beast::tcp_stream& from, beast::tcp_stream& to, std::uint64_t remaining) {
  if (pipeFds[0] < 0) {
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
      pipeFds[0] = pipeFds[1] = -1;
      co_return 1;
    }
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only costs more calls
  }
  beast::error_code ec;
  from.socket().native_non_blocking(true, ec);
  if (ec) co_return 1;
  to.socket().native_non_blocking(true, ec);
  if (ec) co_return 2;
  // Bytes left in the pipe after a failure belong to no later stream.
  struct DropUnlessEmpty {
    Session* s;
    size_t* inPipe;
    ~DropUnlessEmpty() {
      if (*inPipe == 0) return;
      for (int& fd : s->pipeFds) {
        ::close(fd);
        fd = -1;
      }
    }
  };
  size_t inPipe = 0;
  DropUnlessEmpty drop{this, &inPipe};
  const int in = from.socket().native_handle();
  const int out = to.socket().native_handle();
  bool readFailed = false;
  while ((remaining && !readFailed) || inPipe) {
    bool progressed = false;
    if (remaining && !readFailed) {
      ssize_t n = ::splice(in, nullptr, pipeFds[1], nullptr,
                           static_cast<size_t>(std::min<std::uint64_t>(remaining, kPipeSize)),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        remaining -= static_cast<std::uint64_t>(n);
        inPipe += static_cast<size_t>(n);
        progressed = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        readFailed = true;  // what did arrive still goes out first
      }
    }
    if (inPipe) {
      ssize_t n = ::splice(pipeFds[0], nullptr, out, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= static_cast<size_t>(n);
        progressed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        co_return 2;
      }
    }
    if (progressed || stopped) {
      if (stopped) co_return 2;
      continue;
    }
    // Stuck: wait for whichever side holds things up.
    if (inPipe) {
      auto [wec] = co_await to.socket().async_wait(tcp::socket::wait_write, tuple);
      if (wec || stopped) co_return 2;
    } else {
      auto [rec] = co_await from.socket().async_wait(tcp::socket::wait_read, tuple);
      if (rec || stopped) co_return 1;
    }
  }
  co_return remaining ? 1 : 0;
}

// 0 sent, 1 the client failed (nothing to answer), 2 the upstream failed.
template <class Stream>
awaitable<int> Session::sendRequest(Stream& up, http::request<http::buffer_body>& out,
                                    http::request_parser<http::buffer_body>& parser, bool expectContinue,
                                    bool& bodyDone) {
  http::request_serializer<http::buffer_body> sr{out};
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  if (parser.is_done()) {
    requestHead(headText, out.base());
    auto [ec, n] = co_await net::async_write(up, net::buffer(headText), tuple);
    co_return ec ? 2 : 0;
  }
  if (expectContinue) {
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(client, net::buffer(interim), tuple);
    if (ec) co_return 1;
  }
  if (auto length = parser.content_length()) {
    // The header and whatever of the body has already arrived go out together.
    size_t first = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), *length));
    requestHead(headText, out.base());
    const std::array<net::const_buffer, 2> pieces{net::buffer(headText), net::buffer(buffer.data().data(), first)};
    auto [ec, n] = co_await net::async_write(up, pieces, tuple);
    if (ec) co_return 2;
    buffer.consume(first);
    int pumped = co_await pumpExact(client, buffer, up, *length - first);
    if (pumped) co_return pumped;
    bodyDone = true;
    co_return 0;
  }
  {
    auto [ec, n] = co_await http::async_write_header(up, sr, tuple);
    if (ec) co_return 2;
  }
  char* buf = relayBuffer();
  for (;;) {
    if (!parser.is_done()) {
      parser.get().body().data = buf;
      parser.get().body().size = kRelayBufferSize;
      auto [ec, n] = co_await http::async_read_some(client, buffer, parser, tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return 1;
      out.body().size = kRelayBufferSize - parser.get().body().size;
      // An empty piece would read as the end of a chunked body.
      out.body().data = out.body().size ? buf : nullptr;
      out.body().more = !parser.is_done();
      if (out.body().size == 0 && out.body().more) continue;
    } else {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(up, sr, tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return 2;
    if (sr.is_done()) {
      bodyDone = true;
      co_return 0;
    }
  }
}

template <class Stream>
awaitable<bool> Session::relayResponse(Stream& up, UpstreamConn& conn, http::request_parser<http::buffer_body>& parser,
                                       bool requestDone, bool& upstreamReusable, bool& answered) {
  const auto& req = parser.get();
  const bool head = req.method() == http::verb::head;
  const bool upgrade = isUpgradeRequest(req.base());
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (;;) {
    rp.emplace();
    rp->header_limit(kHeaderLimit);
    rp->body_limit(kNoBodyLimit);
    if (head) rp->skip(true);
    auto [ec, n] = co_await http::async_read_header(up, conn.buffer, *rp, tuple);
    if (ec) co_return false;
    int status = rp->get().result_int();
    if (status / 100 != 1 || status == 101) break;
    // Interim answers (100, 103) are the transport's business, not the page's.
  }
  const int status = rp->get().result_int();
  // Rewritten in place: the parser no longer looks at the fields.
  auto& m = rp->get();
  auto& h = m.base();
  h.version(req.version());
  if (status == 101 && !upgrade) co_return false;
  if (!rewriteResponseHeaders(h, server.root, status == 101)) co_return false;

  if (status == 101) {
    answered = true;
    responseHead(headText, h);
    auto [ec, n] = co_await net::async_write(client, net::buffer(headText), tuple);
    if (!ec) co_await tunnel(conn);
    co_return false;
  }

  const bool bodyless = head || status == 204 || status == 304;
  bool clientKeep = req.keep_alive() && requestDone;
  const auto length = rp->content_length();
  if (length) {
    m.content_length(*length);
  } else if (!bodyless) {
    if (req.version() >= 11) m.chunked(true);
    else clientKeep = false;  // the end of the body is the end of the connection
  }
  m.keep_alive(clientKeep);
  answered = true;
  if (bodyless) {
    responseHead(headText, h);
    auto [ec, n] = co_await net::async_write(client, net::buffer(headText), tuple);
    if (ec) co_return false;
    upstreamReusable = rp->is_done() && rp->keep_alive();
    co_return clientKeep;
  }
  if (length) {
    // The header and whatever of the body has already arrived go out together.
    size_t first = static_cast<size_t>(std::min<std::uint64_t>(conn.buffer.size(), *length));
    responseHead(headText, h);
    const std::array<net::const_buffer, 2> pieces{net::buffer(headText), net::buffer(conn.buffer.data().data(), first)};
    auto [ec, n] = co_await net::async_write(client, pieces, tuple);
    if (ec) co_return false;
    conn.buffer.consume(first);
    if (co_await pumpExact(up, conn.buffer, client, *length - first)) co_return false;
    upstreamReusable = rp->keep_alive();
    co_return clientKeep;
  }
  http::response<http::buffer_body> res;
  res.base() = h;
  http::response_serializer<http::buffer_body> sr{res};
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  if (conn.buffer.size() == 0) {
    // Nothing of the body yet: the page gets the header now.
    auto [ec, n] = co_await http::async_write_header(client, sr, tuple);
    if (ec) co_return false;
  }
  char* buf = relayBuffer();
  for (;;) {
    if (!rp->is_done()) {
      rp->get().body().data = buf;
      rp->get().body().size = kRelayBufferSize;
      auto [ec, n] = co_await http::async_read_some(up, conn.buffer, *rp, tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;  // cut short: the page must see the stream break
      res.body().size = kRelayBufferSize - rp->get().body().size;
      res.body().data = res.body().size ? buf : nullptr;
      res.body().more = !rp->is_done();
      if (res.body().size == 0 && res.body().more && sr.is_header_done()) continue;
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(client, sr, tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (sr.is_done()) break;
  }
  upstreamReusable = rp->is_done() && rp->keep_alive();
  co_return clientKeep;
}

awaitable<bool> Session::tunnel(UpstreamConn& conn) {
  // Each direction copies until its source ends, then closes both sides so
  // the other direction ends too.
  auto pump = [this, &conn](bool fromClient) -> awaitable<void> {
    std::vector<char> buf(64 * 1024);
    auto closeBoth = [this, &conn] {
      beast::error_code ec;
      client.socket().shutdown(tcp::socket::shutdown_both, ec);
      client.close();
      conn.close();
    };
    auto copy = [&](auto& from, beast::flat_buffer& leftover, auto& to) -> awaitable<void> {
      if (leftover.size()) {
        auto [ec, n] = co_await net::async_write(to, leftover.data(), tuple);
        leftover.consume(leftover.size());
        if (ec) co_return;
      }
      for (;;) {
        auto [rec, n] = co_await from.async_read_some(net::buffer(buf), tuple);
        if (n) {
          auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), tuple);
          if (wec) co_return;
        }
        if (rec) co_return;
      }
    };
    if (conn.secure) {
      if (fromClient) co_await copy(client, buffer, *conn.secure);
      else co_await copy(*conn.secure, conn.buffer, client);
    } else {
      if (fromClient) co_await copy(client, buffer, conn.plain);
      else co_await copy(conn.plain, conn.buffer, client);
    }
    closeBoth();
  };
  using namespace net::experimental::awaitable_operators;
  co_await (pump(true) && pump(false));
  co_return false;
}

awaitable<bool> Session::proxyRequest(http::request_parser<http::buffer_body>& parser) {
  auto& req = parser.get();
  const bool upgrade = isUpgradeRequest(req.base());
  const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  http::request<http::buffer_body> out;
  if (req.method() == http::verb::unknown) out.method_string(req.method_string());
  else out.method(req.method());
  std::string target(req.target());
  out.version(11);
  rewriteRequestHeaders(req.base(), out.base(), server.root, upgrade);
  if (auto length = parser.content_length()) out.content_length(*length);
  else if (parser.chunked()) out.chunked(true);
  if (server.proxy && !server.root.tls()) {
    out.target(server.root.origin + target);
    if (!server.proxy->authorization.empty())
      out.set(http::field::proxy_authorization, server.proxy->authorization);
  } else {
    out.target(target);
  }
  bool bodyDone = parser.is_done();
  const bool replayable = parser.is_done() && (req.method() == http::verb::get || req.method() == http::verb::head ||
                                               req.method() == http::verb::options);

  auto unavailable = [&]() -> awaitable<bool> {
    if (upstream) upstream->close();
    upstream.reset();
    if (stopped) co_return false;
    co_return co_await answerPlain(req.base(), http::status::bad_gateway, kCompanyServerUnavailable,
                                   req.keep_alive() && bodyDone);
  };

  for (int round = 0; round < 2; ++round) {
    bool reused = false;
    upstream.reset();
    while (!worker.idle.empty()) {
      auto candidate = std::move(worker.idle.back());
      worker.idle.pop_back();
      server.idleUpstream--;
      const auto idleFor = std::chrono::steady_clock::now() - candidate->idleSince;
      // A connection that rested a while may have been closed by the far end
      // meanwhile; one just put back is taken as it is (a failure on it is
      // retried for requests that can be sent again).
      if (idleFor < kUpstreamIdleLimit && (idleFor < 1s || candidate->stillUsable())) {
        upstream = std::move(candidate);
        reused = true;
        break;
      }
      candidate->close();
    }
    if (!upstream) {
      std::string error;
      auto conn = co_await connectUpstream(error);
      if (!conn) {
        if (!stopped) logLine("local ui proxy: " + error);
        co_return co_await unavailable();
      }
      upstream = std::move(conn);
    }
    UpstreamConn& conn = *upstream;
    int sent = conn.secure ? co_await sendRequest(*conn.secure, out, parser, expectContinue, bodyDone)
                           : co_await sendRequest(conn.plain, out, parser, expectContinue, bodyDone);
    if (sent == 1 || stopped) co_return false;
    bool reusable = false;
    bool answered = false;
    bool keep = false;
    if (sent == 0) {
      keep = conn.secure ? co_await relayResponse(*conn.secure, conn, parser, bodyDone, reusable, answered)
                         : co_await relayResponse(conn.plain, conn, parser, bodyDone, reusable, answered);
    }
    if (stopped) co_return false;
    if (!answered) {
      // A pooled connection the company server had already dropped gets
      // one more try on a fresh one, when the request can be sent again.
      if (reused && replayable && round == 0) {
        conn.close();
        continue;
      }
      co_return co_await unavailable();
    }
    if (reusable && upstream && !server.closed && server.idleUpstream++ < kMaxIdleUpstream) {
      upstream->idleSince = std::chrono::steady_clock::now();
      worker.idle.push_back(std::move(upstream));
    } else if (reusable && upstream && !server.closed) {
      server.idleUpstream--;
      upstream->close();
      upstream.reset();
    } else if (upstream) {
      upstream->close();
      upstream.reset();
    }
    co_return keep && client.socket().is_open();
  }
  co_return co_await unavailable();
}

awaitable<void> sweepLoop(Worker& worker, const std::atomic<bool>& closed, std::chrono::milliseconds sweepEvery) {
  for (;;) {
    worker.sweep->expires_after(sweepEvery);
    auto [ec] = co_await worker.sweep->async_wait(tuple);
    if (ec || closed) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Session*> late;
    for (Session* session : worker.sessions)
      if (session->waiting && now > session->deadline) late.push_back(session);
    for (Session* session : late)
      if (worker.sessions.count(session)) session->stop();
  }
}

}  // namespace

awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    Worker& w = *workers[nextWorker++ % workers.size()];
    auto [ec, socket] = co_await acceptor->async_accept(w.ioc, tuple);
    if (closed) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause rather than spin.
      net::steady_timer pause(acceptor->get_executor(), 100ms);
      co_await pause.async_wait(tuple);
      continue;
    }
    beast::error_code ignore;
    socket.set_option(tcp::no_delay(true), ignore);
    auto session = std::make_shared<Session>(*this, w, std::move(socket));
    net::co_spawn(w.ioc, [session]() -> awaitable<void> { co_await session->run(); }, net::detached);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { close(); }

const std::string& Server::origin() const { return impl_->originText; }
const std::string& Server::base() const { return impl_->root.text; }
const std::string& Server::key() const { return impl_->keyText; }
const std::string& Server::cookieName() const { return impl_->cookie; }
int Server::port() const { return impl_->portNumber; }

std::string Server::entry(std::string_view fragment) const {
  return impl_->originText + "/__kestrune_boot/" + impl_->keyText + "#" + std::string(fragment);
}

void Server::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  Impl& s = *impl_;
  for (size_t i = 0; i < s.workers.size(); ++i) {
    Worker& w = *s.workers[i];
    net::post(w.ioc, [&s, &w, i] {
      if (i == 0 && s.acceptor) {
        beast::error_code ec;
        s.acceptor->close(ec);
      }
      // Copy first: stopping a session may end it and unregister it.
      std::vector<Session*> sessions(w.sessions.begin(), w.sessions.end());
      for (Session* session : sessions)
        if (w.sessions.count(session)) session->stop();
      for (auto& conn : w.idle) conn->close();
      s.idleUpstream -= w.idle.size();
      w.idle.clear();
      if (w.sweep) w.sweep->cancel();
    });
    w.guard.reset();
  }
  for (auto& w : s.workers)
    if (w->thread.joinable()) w->thread.join();
}

Result<std::unique_ptr<Server>> Server::start(std::string_view rootText, std::string_view archiveBytes,
                                              const std::filesystem::path& recordsDir, const StartOptions& options) {
  auto root = parseRoot(rootText);
  if (!root) return fail(root.error());
  auto archive = Archive::open(archiveBytes);
  if (!archive) return fail(archive.error());
  if (!archive->file("index.html")) return fail("open index.html: file does not exist");

  auto saved = loadSavedOrigins(recordsDir, rootText);
  if (!saved) return fail(saved.error());

  auto impl = std::make_unique<Impl>();
  int threads = options.threads > 0 ? options.threads
                                    : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  for (int i = 0; i < threads; ++i) impl->workers.push_back(std::make_unique<Worker>());

  // The listener comes first: the port it gets decides the origin.
  std::optional<tcp::acceptor> acceptor;
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    int wanted = saved->ownPort;
    if (!wanted && options.portForAttempt) wanted = options.portForAttempt(attempt);
    tcp::acceptor candidate(impl->workers[0]->ioc);
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(wanted));
    candidate.open(endpoint.protocol(), ec);
    if (!ec) candidate.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) candidate.bind(endpoint, ec);
    if (!ec) candidate.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(kPortOccupied);
    int got = candidate.local_endpoint(ec).port();
    if (ec) return fail(kPortOccupied);
    if (!saved->takenPorts.count(got)) {
      acceptor.emplace(std::move(candidate));
      impl->portNumber = got;
      break;
    }
    candidate.close(ec);
    if (saved->ownPort) break;
  }
  if (!acceptor) return fail(kOriginsMustRemainSeparate);
  // From here on an early return drops the acceptor, which closes it.
  if (auto written = saveOrigin(recordsDir, rootText, impl->portNumber); !written) return fail(written.error());

  impl->root = std::move(*root);
  impl->archive = std::move(*archive);
  impl->keyText = randomHex(32);
  impl->headerReadLimit = options.headerReadLimit;
  impl->idleLimit = options.idleLimit;
  impl->listenHost = "127.0.0.1:" + std::to_string(impl->portNumber);
  impl->originText = "http://" + impl->listenHost;
  impl->cookie = "kestrune_ui_" + std::to_string(impl->portNumber);
  impl->bootPath = "/__kestrune_boot/" + impl->keyText;

  impl->proxySettings = ProxySettings::fromEnvironment();
  if (auto proxy = proxyFor(impl->proxySettings, impl->root)) impl->proxy = std::move(*proxy);
  else impl->proxyError = proxy.error().message();
  impl->tls.set_default_verify_paths();
  impl->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);

  impl->acceptor.emplace(std::move(*acceptor));
  Impl* raw = impl.get();
  net::co_spawn(raw->workers[0]->ioc, raw->acceptLoop(), net::detached);
  for (auto& w : raw->workers) {
    w->sweep.emplace(w->ioc);
    net::co_spawn(w->ioc, sweepLoop(*w, raw->closed, std::clamp<std::chrono::milliseconds>(raw->headerReadLimit / 10, 50ms, 1s)),
                  net::detached);
    w->guard.emplace(w->ioc.get_executor());
    Worker* worker = w.get();
    worker->thread = std::thread([worker] {
      for (;;) {
        try {
          worker->ioc.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("local ui server: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace kestrune::localui
