/*
 * Checks how the company client reads server addresses, checks a server, fetches the login
 * configuration and signs in. The fixtures start a devserver process and a client with its own
 * temporary directory for each test. Where a particular answer is needed, the test queues an
 * override through the control API first, then calls the client and compares the error message or
 * the result. Event tests take the next event index before the client call, so that events read
 * back with it belong to that call. The offline tests need no server and use a loopback port that
 * refuses connections.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "company/client.h"
#include "company/devserver.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::company;
using kestrune::test::DevServer;

namespace {

// Made anew for each client call, so that a slow request does not use up the time of the next one.
Context ctx() { return Context::background().withTimeout(std::chrono::seconds(30)); }

// A loopback port on which nothing listens.
std::string closedPort() {
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and
  // getsockname reads the choice back. The socket never listens, and it is closed before the
  // number is returned in host byte order.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// Keeps the journal inside the test's own directory and leaves the other options at their
// defaults. The directory must outlive the client that uses these options.
ClientOptions quiet(const test::TempDir& dir) {
  ClientOptions o;
  o.journal = dir.path() / "journal";
  return o;
}

}  // namespace

TEST(RootAddress, BaseURLAndServerAddress) {
  struct Case {
    const char* input;
    const char* base;    // nullptr: refused
    const char* server;  // nullptr: refused
  };
  const Case cases[] = {
      {"  https://Example.COM:8443/  ", "https://Example.COM:8443", "https://Example.COM:8443"},
      {"HTTP://Host", "http://Host", "http://Host"},
      {"https://host/", "https://host", "https://host"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"http://[::1]:9000/", "http://[::1]:9000", "http://[::1]:9000"},
      {"host.example:8443", nullptr, "https://host.example:8443"},
      {"host.example", nullptr, "https://host.example"},
      {"host.example/api", nullptr, nullptr},
      {"https://user:pw@host", nullptr, nullptr},
      {"https://@host", nullptr, nullptr},
      {"https://host/api", nullptr, nullptr},
      {"https://host//", nullptr, nullptr},
      {"https://host?x=1", nullptr, nullptr},
      {"https://host#top", nullptr, nullptr},
      {"ftp://host", nullptr, nullptr},
      {"ws://host", nullptr, nullptr},
      {"http:host", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto base = BaseURL(c.input);
    // The ASSERT must come before the value or the error is read, since only one of them exists.
    // It also ends the whole test at the first wrong row, while EXPECT goes on.
    if (c.base) {
      ASSERT_TRUE(base) << base.error().message();
      EXPECT_EQ(*base, c.base);
    } else {
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error().message(), kRootAddressHint);
    }
    auto server = ServerAddress(c.input);
    if (c.server) {
      ASSERT_TRUE(server) << server.error().message();
      EXPECT_EQ(*server, c.server);
    } else {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message(), kRootAddressHint);
    }
  }
}

TEST(RootAddress, ChannelEndpointKeepsHostAndPort) {
  // http becomes ws and https becomes wss; the host's case and an explicit port are carried over
  // unchanged.
  EXPECT_EQ(channelURL("http://10.1.2.3:8080"), "ws://10.1.2.3:8080/api/devices/ws");
  EXPECT_EQ(channelURL("https://Host.example"), "wss://Host.example/api/devices/ws");
  EXPECT_EQ(deviceName("pc-01"), "pc-01");
  EXPECT_EQ(deviceName(""), kDefaultDeviceName);
  // A name over 80 bytes is replaced as a whole by the default, not cut to fit.
  EXPECT_EQ(deviceName(std::string(81, 'a')), kDefaultDeviceName);
  EXPECT_EQ(deviceName(std::string(80, 'a')), std::string(80, 'a'));
}

class ServerCheck : public ::testing::Test {
 protected:
  // Declaration order matters: the client is built from dir, and destruction runs backwards, so
  // the client goes first, then the server process, then the directory.
  test::TempDir dir;
  DevServer server;
  Client client{quiet(dir)};

  // Queues an answer for the status path unless the caller names another path. The object is taken
  // by value, so the added path does not change the caller's table row.
  void next(json::object override) {
    if (!override.contains("path")) override["path"] = "/api/setup/status";
    server.control("POST", "/_control/next", override);
  }
};

TEST_F(ServerCheck, StatusAnswers) {
  struct Case {
    const char* name;
    json::object override;  // empty: the server's own answer
    const char* error;      // nullptr: accepted
  };
  // Either boolean is accepted, as long as setup_required is present and really a boolean. 65537
  // is one byte over the limit. The 302 row points back to the status path, whose own answer is
  // accepted, so following the redirect would turn the expected error into a success.
  std::vector<Case> cases = {
      {"own answer (false)", {}, nullptr},
      {"true", {{"status", 200}, {"body", R"({"setup_required": true})"}}, nullptr},
      {"false among others", {{"status", 200}, {"body", R"({"version":"1","setup_required":false})"}}, nullptr},
      {"null", {{"status", 200}, {"body", R"({"setup_required": null})"}}, kInvalidServerInfo},
      {"missing", {{"status", 200}, {"body", R"({"ready": true})"}}, kInvalidServerInfo},
      {"wrong type", {{"status", 200}, {"body", R"({"setup_required": "no"})"}}, kInvalidServerInfo},
      {"not an object", {{"status", 200}, {"body", R"([true])"}}, kInvalidServerInfo},
      {"html page",
       {{"status", 200}, {"body", "<html>hello</html>"}, {"content_type", "text/html"}},
       kInvalidServerInfo},
      {"over 64 KiB", {{"status", 200}, {"body_size", 65537}}, kInvalidServerInfo},
      {"301 not followed", {{"status", 301}, {"location", "/api/auth/captcha"}}, kNotKestruneOrigin},
      {"302 not followed", {{"status", 302}, {"location", "/api/setup/status"}}, kNotKestruneOrigin},
      {"404", {{"status", 404}}, kNotKestruneOrigin},
      {"500", {{"status", 500}}, kNotKestruneOrigin},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty row must queue nothing, because next() would add a path and so send an override
    // after all.
    if (!c.override.empty()) next(c.override);
    // Read again for each row, so that overrides used by earlier rows are not counted.
    std::int64_t since = server.nextEvent();
    // The blank and the slash around the root check that the returned address is the normalized
    // one, not the input.
    auto root = client.CheckServer(ctx(), " " + server.root() + "/ ");
    if (c.error) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().message(), c.error);
    } else {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, server.root());
    }
    if (!c.override.empty()) {
      // The override was used by exactly our request, and no redirect was followed.
      EXPECT_EQ(server.events("kind=override&since=" + std::to_string(since)).size(), 1u);
    }
  }
}

TEST_F(ServerCheck, ExactlyAtTheLimitIsRead) {
  // 65,536 bytes of a valid object: the largest accepted answer.
  std::string body = R"({"setup_required":false,"pad":")";
  // The opening part is 31 bytes and the closing quote and brace are 2, so 65536 - 31 - 2 = 65503
  // filler bytes give exactly 65536.
  body += std::string(65536 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 65536u);
  next({{"status", 200}, {"body", body}});
  EXPECT_TRUE(client.CheckServer(ctx(), server.root()));
}

TEST_F(ServerCheck, AddressErrorsComeFirst) {
  // The path alone must cause the refusal: the error is the address hint, not a message about the
  // connection.
  auto root = client.CheckServer(ctx(), "https://host/path");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), kRootAddressHint);
}

TEST(ServerCheckOffline, UnreachableAddressesNameTheirScheme) {
  test::TempDir dir;
  Client client(quiet(dir));
  std::string port = closedPort();
  auto http = client.CheckServer(ctx(), "http://127.0.0.1:" + port);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), kHttpUnreachable);
  // Without a scheme the address is taken as https, so the same kind of closed port gives the
  // https message here.
  auto https = client.CheckServer(ctx(), "127.0.0.1:" + port);
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().message(), kHttpsUnreachable);
}

TEST(ServerCheckOffline, CancelledContextIsATransportFailure) {
  test::TempDir dir;
  Client client(quiet(dir));
  Context cancelled = Context::background().withCancel();
  // Cancelled before the call; the caller gets the ordinary unreachable message, not a separate
  // one for cancellation.
  cancelled.cancel();
  auto r = client.CheckServer(cancelled, "http://127.0.0.1:" + closedPort());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kHttpUnreachable);
}

TEST_F(ServerCheck, LoginConfigPassesProviderAndKey) {
  auto config = client.LoginConfig(ctx(), server.root());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Provider, "slider");
  EXPECT_EQ(config->SiteKey, "");
  // An empty site key is left out of the JSON instead of being written as an empty string.
  EXPECT_EQ(toJson(captchaConfigToJson(*config)), R"({"provider":"slider"})");

  // An empty provider counts as a missing configuration, even though the status is 200 and the key
  // is present.
  next({{"path", "/api/auth/captcha"}, {"status", 200}, {"body", R"({"provider":""})"}});
  auto missing = client.LoginConfig(ctx(), server.root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kMissingCaptchaConfig);

  next({{"path", "/api/auth/captcha"}, {"status", 429}});
  auto limited = client.LoginConfig(ctx(), server.root());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), kTooManyAttempts);
}

TEST(LoginConfigProvider, TurnstileCarriesSiteKey) {
  test::TempDir dir;
  // Starts its own server because the fixture's one is built without extra arguments.
  DevServer server({"--captcha", "turnstile", "--site-key", "0xKEY"});
  Client client(quiet(dir));
  auto config = client.LoginConfig(ctx(), server.root());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Provider, "turnstile");
  EXPECT_EQ(config->SiteKey, "0xKEY");
}

class SignIn : public ServerCheck {
 protected:
  // The defaults are the account that the devserver accepts; tests change only the part they are
  // about.
  LoginInput input(std::string user = "demo", std::string password = "demo-password") {
    LoginInput in;
    in.Address = server.root();
    in.Username = std::move(user);
    in.Password = std::move(password);
    return in;
  }
};

TEST_F(SignIn, DemoAccountGetsATokenAndTheExactBody) {
  std::int64_t since = server.nextEvent();
  std::string root;
  // The blanks around the name must be gone in the body sent, which is compared below.
  auto in = input("  demo  ");
  auto result = client.Login(ctx(), in, &root);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->AccessToken.empty());
  EXPECT_EQ(root, server.root());
  auto logins = server.events("kind=login&since=" + std::to_string(since), 1);
  ASSERT_EQ(logins.size(), 1u);
  // Compared as text, so key order matters too. The captcha token is sent even when empty, while
  // the address and the remember flag are not sent.
  EXPECT_EQ(logins[0].at("body").as_string(),
            R"({"captcha_token":"","password":"demo-password","username":"demo"})");
  EXPECT_EQ(logins[0].at("content_type").as_string(), "application/json");

  // The token works against the server's own session check.
  net::HttpClient http;
  auto me = http.send(ctx(), {"GET", server.root() + "/api/auth/me", {{"Authorization", "Bearer " + result->AccessToken}}, ""}, 4096);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
}

TEST_F(SignIn, ValidationLimits) {
  struct Case {
    const char* name;
    std::string user, password, token;
    bool ok;
  };
  // Limits are in bytes: 320 for the name, 4096 each for password and token. The name is measured
  // before trimming, so "demo" with 317 blanks is 321 bytes and refused. A name of blanks only is
  // refused, but a blank password is a valid one.
  const Case cases[] = {
      {"user of 320 bytes", std::string(320, 'u'), "pw", "", true},
      {"user of 321 bytes", std::string(321, 'u'), "pw", "", false},
      {"321 bytes, mostly blank", "demo" + std::string(317, ' '), "pw", "", false},
      {"only spaces", "    ", "pw", "", false},
      {"empty password", "demo", "", "", false},
      {"blank password is kept", "demo", " ", "", true},
      {"password of 4096", "demo", std::string(4096, 'p'), "", true},
      {"password of 4097", "demo", std::string(4097, 'p'), "", false},
      {"token of 4096", "demo", "pw", std::string(4096, 't'), true},
      {"token of 4097", "demo", "pw", std::string(4097, 't'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t since = server.nextEvent();
    auto in = input(c.user, c.password);
    in.CaptchaToken = c.token;
    // A value that no outcome leaves in place, so the checks below show that Login wrote it: the
    // root for accepted input, empty for refused input.
    std::string root = "unset";
    auto result = client.Login(ctx(), in, &root);
    ASSERT_FALSE(result);  // none of these is the demo account
    if (c.ok) {
      // A wrong-password answer proves that the input passed the client's own limits and reached
      // the server.
      EXPECT_EQ(result.error().message(), kWrongPassword);
      EXPECT_EQ(root, server.root());
    } else {
      EXPECT_EQ(result.error().message(), kInvalidCredentialsInput);
      EXPECT_EQ(root, "");
      // Count 0 and timeout 0 ask without waiting, since refused input must not cause a login
      // request at all.
      EXPECT_TRUE(server.events("kind=login&since=" + std::to_string(since), 0, 0).empty());
    }
  }
}

TEST_F(SignIn, EveryStatusHasItsMessage) {
  struct Case {
    json::object override;
    const char* error;
  };
  // A token that is empty or absent means a missing session, but one of the wrong type is an
  // invalid response. An oversized body outranks the status: 401 with 70000 bytes gives
  // kInvalidResponse, not kWrongPassword. 204 is unexpected although it is a success code.
  std::vector<Case> cases = {
      {{{"status", 400}}, kLoginRejected},
      {{{"status", 403}}, kLoginRejected},
      {{{"status", 401}}, kWrongPassword},
      {{{"status", 429}}, kTooManyAttempts},
      {{{"status", 503}}, kServerNotReady},
      {{{"status", 302}, {"location", "/api/auth/login"}}, kUnexpectedLoginResponse},
      {{{"status", 500}}, kUnexpectedLoginResponse},
      {{{"status", 204}}, kUnexpectedLoginResponse},
      {{{"status", 200}, {"body", R"({"access_token":""})"}}, kMissingLoginSession},
      {{{"status", 200}, {"body", R"({"token":"abc"})"}}, kMissingLoginSession},
      {{{"status", 200}, {"body", R"({"access_token":5})"}}, kInvalidResponse},
      {{{"status", 200}, {"body", "not json"}}, kInvalidResponse},
      {{{"status", 200}, {"body_size", 70000}}, kInvalidResponse},
      {{{"status", 401}, {"body_size", 70000}}, kInvalidResponse},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(toJson(c.override));
    c.override["path"] = "/api/auth/login";
    server.control("POST", "/_control/next", c.override);
    std::string root;
    auto result = client.Login(ctx(), input(), &root);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // The root is reported even when the sign-in fails, since the address itself was valid.
    EXPECT_EQ(root, server.root());
  }
}

TEST(SignInOffline, UnreachableAndAddressErrors) {
  test::TempDir dir;
  Client client(quiet(dir));
  LoginInput in;
  in.Username = "demo";
  in.Password = "pw";
  in.Address = "http://127.0.0.1:" + closedPort();
  std::string root;
  auto r = client.Login(ctx(), in, &root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kServerUnreachable);
  // The root is set although no connection was made.
  EXPECT_EQ(root, in.Address);
  // root still holds the address from the first call, so the last check shows that a refused
  // address clears it.
  in.Address = "";
  r = client.Login(ctx(), in, &root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRootAddressHint);
  EXPECT_EQ(root, "");
}

TEST(LoginRecords, InputFromPageJson) {
  auto in = loginInputFromJson(*parseJson(
      R"({"address":"h","username":"u","password":"p","captcha_token":"t","remember":true})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Address, "h");
  EXPECT_EQ(in->CaptchaToken, "t");
  EXPECT_TRUE(in->Remember);
  // A number is not converted to text: the whole input is refused.
  EXPECT_FALSE(loginInputFromJson(*parseJson(R"({"username":1})")));
}
