#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "company/devserver.h"
#include "net/http_client.h"
#include "net/io.h"
#include "net/proxy_settings.h"
#include "net/websocket.h"

using namespace kestrune;
using namespace kestrune::net;

namespace {

Context ctx() { return Context::background().withTimeout(std::chrono::seconds(30)); }

class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(name);
    for (auto [name, value] : values) setenv(name, value, 1);
  }
  ~Env() {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(name);
  }
};

// A socket listening on a free loopback port; the port goes to *port.
int listenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, backlog);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A listening socket that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() { fd_ = listenOnLoopback(8, &port_); }
  ~SilentListener() { close(fd_); }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

// Accepts one WebSocket connection, answers its upgrade, and then reads
// nothing more: the client's writes fill the socket buffers and stall.
class DeafPeer {
 public:
  DeafPeer() {
    listen_ = listenOnLoopback(1, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DeafPeer() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/devices/ws"; }

 private:
  void serve() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    conn_ = accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    int small = 4096;
    setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    auto at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    at += 19;
    std::string key = request.substr(at, request.find("\r\n", at) - at);
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string accept =
        base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    send(conn_, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(Proxy, EnvironmentRules) {
  struct Case {
    const char* url;
    const char* expected;
  };
  Env env({{"HTTPS_PROXY", "proxy.corp:3128"},
           {"http_proxy", "http://plain.corp:8080"},
           {"NO_PROXY", "internal.example, .svc, 10.0.0.0/8, skip.example:8443"}});
  const Case cases[] = {
      {"https://company.example/api", "http://proxy.corp:3128"},
      {"wss://company.example/api/devices/ws", "http://proxy.corp:3128"},
      {"http://company.example/", "http://plain.corp:8080"},
      {"ws://company.example/", "http://plain.corp:8080"},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://svc/", "http://proxy.corp:3128"},
      {"https://db.svc/", ""},
      {"http://10.2.3.4:8080/", ""},
      {"http://11.2.3.4:8080/", "http://plain.corp:8080"},
      {"https://skip.example:8443/", ""},
      {"https://skip.example/", "http://proxy.corp:3128"},
      {"http://127.0.0.1:9/", ""},
      {"http://localhost:9/", ""},
      {"http://[::1]:9/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxyFor(c.url), c.expected);
  }
  Env star({{"HTTPS_PROXY", "proxy.corp:3128"}, {"no_proxy", "*"}});
  EXPECT_EQ(proxyFor("https://company.example/"), "");
}

TEST(Proxy, SettingsRules) {
  ProxySettings none;
  EXPECT_FALSE(proxyFor(none, "company.example", "443", true).value());

  ProxySettings s{"http://plain-proxy:3128", "http://user:secret@tls-proxy:8080", ""};
  auto chosen = proxyFor(s, "company.example", "8443", true);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->host, "tls-proxy");
  EXPECT_EQ((*chosen)->port, "8080");
  EXPECT_EQ((*chosen)->authorization, "Basic dXNlcjpzZWNyZXQ=");
  auto plain = proxyFor(s, "company.example", "80", false);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->host, "plain-proxy");
  EXPECT_EQ((*plain)->authorization, "");

  struct Case {
    std::string noProxy;
    std::string host;
    std::string port;
    bool direct;
  };
  for (const auto& c :
       std::vector<Case>{{"*", "company.example", "443", true},
                         {"company.example", "company.example", "443", true},
                         {"Company.Example", "COMPANY.example", "443", true},
                         {"pany.example", "company.example", "443", false},
                         {".example", "company.example", "443", true},
                         {"*.example", "company.example", "443", true},
                         {".company.example", "company.example", "443", false},
                         {"company.example:8443", "company.example", "8443", true},
                         {"company.example:443", "company.example", "8443", false},
                         {"other.example, company.example", "company.example", "443", true},
                         {"10.0.0.0/8", "10.1.2.3", "80", true},
                         {"10.0.0.0/8", "11.1.2.3", "80", false},
                         {"10.0.0.0/", "11.1.2.3", "80", false},
                         {"10.0.0.0/abc", "11.1.2.3", "80", false},
                         {"fd00::/8", "fd12::1", "80", true},
                         {"10.1.2.3", "::ffff:10.1.2.3", "80", true},
                         {"[::1:2]:80", "0::1:2", "80", true},
                         {"[::1:2]:81", "::1:2", "80", false},
                         {":80", "company.example", "80", false},
                         {"localhost", "localhost", "80", true},
                         {"", "localhost", "80", true},
                         {"", "app.localhost", "80", true},
                         {"", "127.0.0.2", "80", true},
                         {"", "::1", "80", true},
                         {"", "::ffff:127.0.0.1", "80", true},
                         {"", "localhost.example", "80", false}}) {
    s.noProxy = c.noProxy;
    auto r = proxyFor(s, c.host, c.port, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(!r->has_value(), c.direct) << c.noProxy << " / " << c.host;
  }
  s.noProxy.clear();
  s.httpProxy = "socks5://proxy:1080";
  EXPECT_FALSE(proxyFor(s, "company.example", "80", false));
  s.httpProxy = "http://";
  EXPECT_FALSE(proxyFor(s, "company.example", "80", false));
}

TEST(Proxy, NoHttpProxyUnderCgi) {
  Env env({{"HTTP_PROXY", "http://client-chosen:8080"}, {"HTTPS_PROXY", "http://proxy.corp:3128"}});
  ::setenv("REQUEST_METHOD", "GET", 1);
  auto settings = ProxySettings::fromEnvironment();
  ::unsetenv("REQUEST_METHOD");
  EXPECT_EQ(settings.httpProxy, "");
  EXPECT_EQ(settings.httpsProxy, "http://proxy.corp:3128");
  EXPECT_EQ(ProxySettings::fromEnvironment().httpProxy, "http://client-chosen:8080");
}

TEST(Http, DeadlineEndsASilentExchange) {
  SilentListener listener;
  HttpClient client;
  Context limited = Context::background().withTimeout(std::chrono::milliseconds(300));
  auto r = client.send(limited, {"GET", listener.root() + "/", {}, ""}, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kDeadlineExceeded);

  Context cancelled = Context::background().withCancel();
  std::thread canceller([&] { cancelled.cancel(); });
  auto c = client.send(cancelled, {"GET", listener.root() + "/", {}, ""}, 1024);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kContextCanceled);
}

TEST(Http, RefusesOtherSchemesAndBadAddresses) {
  HttpClient client;
  for (const char* url : {"ftp://host/", "not a url", "http:///nohost"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(client.send(ctx(), {"GET", url, {}, ""}, 16));
  }
}

class WithServer : public ::testing::Test {
 protected:
  test::DevServer server;
  HttpClient client;
};

TEST_F(WithServer, RedirectIsTheResponseAndBodiesAreBounded) {
  server.control("POST", "/_control/next",
                 json::object{{"path", "/a"}, {"status", 302}, {"location", "/api/setup/status"}});
  auto redirect = client.send(ctx(), {"GET", server.root() + "/a", {}, ""}, 1024);
  ASSERT_TRUE(redirect) << redirect.error().message();
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("location"), "/api/setup/status");

  server.control("POST", "/_control/next",
                 json::object{{"path", "/big"}, {"status", 200}, {"body_size", 1001}});
  auto big = client.send(ctx(), {"GET", server.root() + "/big", {}, ""}, 1000);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->bodyTooLarge);
  EXPECT_EQ(big->contentLength, 1001u);

  server.control("POST", "/_control/next",
                 json::object{{"path", "/fit"}, {"status", 200}, {"body_size", 1000}});
  auto fit = client.send(ctx(), {"GET", server.root() + "/fit", {}, ""}, 1000);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->bodyTooLarge);
  EXPECT_EQ(fit->body, std::string(1000, 'x'));
}

TEST_F(WithServer, WebSocketRefusedUpgradeReportsTheStatus) {
  server.control("POST", "/_control/next",
                 json::object{{"path", "/api/devices/ws"}, {"status", 403}});
  int status = -1;
  std::string url = "ws" + server.root().substr(4) + "/api/devices/ws";
  auto ws = client.dialWebSocket(ctx(), url, {}, &status);
  ASSERT_FALSE(ws);
  EXPECT_EQ(status, 403);
  auto none = client.dialWebSocket(ctx(), "ws://127.0.0.1:1/api/devices/ws", {}, &status);
  ASSERT_FALSE(none);
  EXPECT_EQ(status, 0);
}

TEST_F(WithServer, ConcurrentWritersSendWholeMessages) {
  std::string url = "ws" + server.root().substr(4) + "/api/devices/ws";
  auto ws = client.dialWebSocket(ctx(), url, {});
  ASSERT_TRUE(ws) << ws.error().message();
  std::shared_ptr<WebSocket> conn = std::move(*ws);
  std::string code =
      std::string(server.control("POST", "/_control/pairing-code").at("code").as_string());
  ASSERT_TRUE(
      conn->write(ctx(), R"({"type":"pair","credential":")" + code + R"(","protocol_version":2})"));
  auto ready = conn->read(ctx());
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_NE(ready->data.find("\"ready\""), std::string::npos);

  std::int64_t since = server.nextEvent();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        std::string pad(2000 + w * 100, char('a' + w));
        conn->write(
            ctx(), R"({"type":"note","writer":)" + std::to_string(w) + R"(,"pad":")" + pad + "\"}");
      }
    });
  }
  for (auto& t : writers) t.join();
  auto notes = server.events("kind=message&type=note&since=" + std::to_string(since), 100);
  ASSERT_EQ(notes.size(), 100u);
  for (auto& n : notes) ASSERT_TRUE(n.at("message").is_object()) << n.at("raw");

  // A message over the read limit fails the read.
  server.control("POST", "/_control/devices/current/send",
                 json::object{{"raw", std::string((1 << 20) + 1, 'x')}});
  auto tooBig = conn->read(ctx());
  ASSERT_FALSE(tooBig);
  auto closed = server.events("kind=disconnected&since=" + std::to_string(since), 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("close_code"), kCloseTooBig);
}

// A send that cannot finish gives up at its own deadline, also when an
// earlier send left a later deadline watched; the connection is dropped.
TEST(WebSocketSend, AStalledSendEndsAtItsDeadline) {
  DeafPeer peer;
  HttpClient client;
  auto dialed = client.dialWebSocket(ctx(), peer.url(), {});
  ASSERT_TRUE(dialed) << dialed.error().message();
  std::shared_ptr<WebSocket> ws = std::move(*dialed);

  auto sendWithin = [&](std::chrono::milliseconds limit, std::string text) {
    std::promise<Result<void>> outcome;
    ws->send(Context::background().withTimeout(limit), std::move(text),
             [&](Result<void> r) { outcome.set_value(std::move(r)); });
    return outcome.get_future().get();
  };
  ASSERT_TRUE(sendWithin(std::chrono::seconds(20), "first"));

  const std::string big(256 * 1024, 'x');
  Result<void> last;
  auto stalledFrom = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    stalledFrom = std::chrono::steady_clock::now();
    last = sendWithin(std::chrono::milliseconds(300), big);
    if (!last) break;
  }
  ASSERT_FALSE(last) << "the peer's buffers never filled";
  auto took = std::chrono::steady_clock::now() - stalledFrom;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // Far below the first send's 20 s: the stalled send's own deadline counted.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The stalled write dropped the connection.
  EXPECT_FALSE(sendWithin(std::chrono::seconds(5), "after"));
}

// Posted messages go out whole and in the order they were posted, also while
// other writers hold the turn; posting never waits for the turn.
TEST_F(WithServer, PostedMessagesKeepTheirOrderAmongWriters) {
  std::string url = "ws" + server.root().substr(4) + "/api/devices/ws";
  auto ws = client.dialWebSocket(ctx(), url, {});
  ASSERT_TRUE(ws) << ws.error().message();
  std::shared_ptr<WebSocket> conn = std::move(*ws);
  std::string code =
      std::string(server.control("POST", "/_control/pairing-code").at("code").as_string());
  ASSERT_TRUE(
      conn->write(ctx(), R"({"type":"pair","credential":")" + code + R"(","protocol_version":2})"));
  ASSERT_TRUE(conn->read(ctx()));

  std::int64_t since = server.nextEvent();
  std::thread writer([&] {
    for (int i = 0; i < 25; ++i)
      conn->write(ctx(), R"({"type":"note","writer":"w","pad":")" + std::string(3000, 'w') + "\"}");
  });
  constexpr int kPosts = 50;
  std::vector<std::promise<Result<void>>> sent(kPosts);
  for (int i = 0; i < kPosts; ++i)
    conn->post(ctx(), R"({"type":"note","writer":"p","seq":)" + std::to_string(i) + "}",
               [&sent, i](Result<void> r) { sent[i].set_value(std::move(r)); });
  writer.join();
  for (auto& s : sent) EXPECT_TRUE(s.get_future().get());
  auto notes = server.events("kind=message&type=note&since=" + std::to_string(since), 75);
  ASSERT_EQ(notes.size(), 75u);
  std::int64_t next = 0;
  for (auto& n : notes) {
    ASSERT_TRUE(n.at("message").is_object()) << n.at("raw");
    const auto& m = n.at("message").as_object();
    if (m.at("writer") == "p") {
      EXPECT_EQ(m.at("seq").as_int64(), next++);
    }
  }
  EXPECT_EQ(next, kPosts);
}

// Posting to a peer that reads nothing returns at once every time; the
// messages queued behind the stalled one end with it.
TEST(WebSocketPost, NeverWaitsForAStalledWriter) {
  DeafPeer peer;
  HttpClient client;
  auto dialed = client.dialWebSocket(ctx(), peer.url(), {});
  ASSERT_TRUE(dialed) << dialed.error().message();
  std::shared_ptr<WebSocket> ws = std::move(*dialed);
  constexpr int kPosts = 200;
  std::vector<std::promise<Result<void>>> done(kPosts);
  const std::string big(256 * 1024, 'x');
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kPosts; ++i)
    ws->post(Context::background().withTimeout(std::chrono::milliseconds(500)), big,
             [&done, i](Result<void> r) { done[i].set_value(std::move(r)); });
  // 200 writes of 256 KiB cannot all fit a deaf peer's buffers: had posting
  // waited for each, this loop would have taken their deadlines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  int failed = 0;
  for (auto& d : done)
    if (!d.get_future().get()) ++failed;
  EXPECT_GT(failed, 0);
}

// Blocking work grows the network pool so that I/O is still served; once the
// work is over the pool is back at its base size.
TEST(NetworkPool, GrowsForBlockingWorkAndShrinksBackAfterIt) {
  const int base = net::detail::poolThreads();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  constexpr int kJobs = 6;
  for (int i = 0; i < kJobs; ++i)
    runBlocking([&running, released] {
      ++running;
      released.wait();
      --running;
    });
  auto until = [](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  ASSERT_TRUE(until([&] { return running.load() == kJobs; }));
  EXPECT_GT(net::detail::poolThreads(), kJobs);
  // I/O is still served meanwhile.
  std::promise<void> served;
  boost::asio::post(net::detail::ioContext(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(until([&] { return net::detail::poolThreads() == base; }))
      << net::detail::poolThreads() << " threads, base " << base;
}
