// The decisions of the Qt desktop framework that need no window: what a page
// message may do, which origin a page has, which engine switches pass, where
// assets and pages are, where a tray window goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell_qt/engine_switches.h"
#include "shell_qt/loopback_rule.h"
#include "shell_qt/message_queue.h"
#include "shell_qt/page_protocol.h"
#include "shell_qt/page_runtime.h"
#include "shell_qt/tray_placement.h"
#include "shell_qt/web_origin.h"

namespace kestrune::shell_qt {
namespace {

TEST(PageUrl, RelativePathsNameTheDesktopsOwnOrigin) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/login.html", "kestrune://app/login.html"},
      {"/?settings=1", "kestrune://app/?settings=1"},
      {"company.html", "kestrune://app/company.html"},
      {"", "kestrune://app/"},
      {"http://127.0.0.1:8080/boot?x=1", "http://127.0.0.1:8080/boot?x=1"},
      {"https://example.com/", "https://example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePageUrl(c.in), c.out) << c.in;
}

TEST(PageUrl, OwnOriginIsExactlySchemeAndHost) {
  struct Case {
    std::string_view url;
    bool own;
  } cases[] = {
      {"kestrune://app/login.html", true},
      {"kestrune://app", true},
      {"kestrune://app?x", true},
      {"KESTRUNE://APP/index.html", true},
      {"kestrune://apple/", false},
      {"kestrune://app.evil/", false},
      {"kestrune://app@evil/", false},
      {"kestrune://app:99/", false},
      {"http://app/", false},
      {"http://127.0.0.1:1234/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnOriginUrl(c.url), c.own) << c.url;
}

TEST(Assets, PathsAndContentTypes) {
  EXPECT_EQ(assetPathFor("/"), "index.html");
  EXPECT_EQ(assetPathFor(""), "index.html");
  EXPECT_EQ(assetPathFor("/login.html"), "login.html");
  EXPECT_EQ(assetPathFor("/img/logo.png"), "img/logo.png");
  for (std::string_view bad : {"/../secret", "/a/../b", "/./a", "/a//b", "/dir/", "/a\\b"})
    EXPECT_EQ(assetPathFor(bad), "") << bad;

  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("login.bundle.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("tray-icon.png"), "image/png");
  EXPECT_EQ(contentTypeFor("company-dashboard.zip"), "application/zip");
  EXPECT_EQ(contentTypeFor("noextension"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("dir.d/file"), "application/octet-stream");
}

TEST(EventNames, PrintableAndBounded) {
  EXPECT_TRUE(validEventName("desktop:close"));
  EXPECT_TRUE(validEventName("desktop:open-url:https%3A%2F%2Fexample.com"));
  EXPECT_TRUE(validEventName("桌面:事件 with spaces"));
  EXPECT_TRUE(validEventName(std::string(kMaxEventNameBytes, 'a')));
  EXPECT_FALSE(validEventName(""));
  EXPECT_FALSE(validEventName(std::string(kMaxEventNameBytes + 1, 'a')));
  EXPECT_FALSE(validEventName("a\nb"));
  EXPECT_FALSE(validEventName(std::string("a\0b", 3)));
  EXPECT_FALSE(validEventName("a\x7f"));
  EXPECT_FALSE(validEventName("\xff\xfe"));
}

TEST(PageMessages, ParseTheEnvelopes) {
  auto call = parsePageMessage(
      R"({"t":"call","id":"d:1","name":"main.App.Echo","args":"[1,\"x\"]","origin":"kestrune://app"})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->kind, PageMessage::Kind::Call);
  EXPECT_EQ(call->id, "d:1");
  EXPECT_EQ(call->argsJson, R"([1,"x"])");
  EXPECT_EQ(call->origin, "kestrune://app");

  auto event = parsePageMessage(R"({"t":"emit","name":"x","data":"{\"a\":1}"})");
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->hasData);
  EXPECT_EQ(event->dataJson, R"({"a":1})");
  auto bare = parsePageMessage(R"({"t":"emit","name":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->hasData);

  for (std::string_view bad : {
           R"(not json)",
           R"([])",
           R"({"name":"x"})",
           R"({"t":"other"})",
           R"({"t":"call","name":"main.App.X","args":"[]"})",
           R"({"t":"call","id":"1","name":"main.App.X","args":"{}"})",
           R"({"t":"call","id":"1","name":"main.App.X","args":"[1,"})",
           R"({"t":"emit","name":""})",
           R"({"t":"emit","name":"a\u0001"})",
           R"({"t":"emit","name":"x","data":"{broken"})",
           R"({"t":"emit","name":"x","data":{"a":1}})",
       })
    EXPECT_FALSE(parsePageMessage(bad)) << bad;
}

TEST(PageMessages, AnUnreadableCallStillNamesItsId) {
  std::string deep = "[" + std::string(100, '[') + std::string(100, ']') + "]";
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"t":"call","id":"d:7","name":"main.App.X","args":")" + deep +
           R"(","origin":"kestrune://app"})",
       "d:7"},
      {R"({"t":"call","id":"d:8","name":"main.App.X","args":"{}"})", "d:8"},
      {R"({"t":"call","id":"d:9","name":"","args":"[]"})", "d:9"},
      {R"({"t":"call","name":"main.App.X","args":"[1,"})", std::nullopt},
      {R"({"t":"call","id":"","args":"[1,"})", std::nullopt},
      {R"({"t":"call","id":7,"args":"[1,"})", std::nullopt},
      {R"({"t":"emit","id":"d:1","name":"x","data":"{broken"})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(parsePageMessage(c.text)) << c.text;
    auto call = unreadableCall(c.text);
    ASSERT_EQ(call.has_value(), c.id.has_value()) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->id, *c.id);
    EXPECT_EQ(call->kind, PageMessage::Kind::Call);
  }
  // The origin it claims decides, with the page's address, what it is told.
  auto own = unreadableCall(cases[0].text);
  EXPECT_EQ(decide(*own, "kestrune://app/index.html", false), Verdict::Call);
  EXPECT_EQ(decide(*own, "http://127.0.0.1:9000/", true), Verdict::RefuseCall);
}

TEST(PageMessages, OnlyTheOwnOriginCallsAndSendsData) {
  auto message = [](PageMessage::Kind kind, std::string name, bool hasData) {
    PageMessage m;
    m.kind = kind;
    m.id = "1";
    m.name = std::move(name);
    m.hasData = hasData;
    if (hasData) m.dataJson = "1";
    return m;
  };
  PageMessage call = message(PageMessage::Kind::Call, "main.App.X", false);
  PageMessage plain = message(PageMessage::Kind::Emit, "e", false);
  PageMessage withData = message(PageMessage::Kind::Emit, "e", true);
  PageMessage drag = message(PageMessage::Kind::Drag, "", false);
  const std::string own = "kestrune://app/login.html";
  const std::string other = "http://127.0.0.1:9000/";

  struct Case {
    const char* what;
    PageMessage message;
    std::string claimed;
    std::string pageUrl;
    bool acceptSimple;
    Verdict verdict;
  } cases[] = {
      {"own call", call, "kestrune://app", own, false, Verdict::Call},
      {"foreign call", call, "http://127.0.0.1:9000", other, true, Verdict::RefuseCall},
      {"forged origin claim", call, "kestrune://app", other, true, Verdict::RefuseCall},
      {"engine says own, document says not", call, "http://127.0.0.1:9000", own, true,
       Verdict::RefuseCall},
      {"own event with data", withData, "kestrune://app", own, false, Verdict::Event},
      {"own event without data", plain, "kestrune://app", own, false, Verdict::Event},
      {"simple event in main window", plain, "http://127.0.0.1:9000", other, true,
       Verdict::SimpleEvent},
      {"simple event elsewhere", plain, "http://127.0.0.1:9000", other, false, Verdict::Drop},
      {"simple event of a sandboxed document", plain, "null", other, true, Verdict::Drop},
      {"call of a sandboxed document", call, "null", own, true, Verdict::RefuseCall},
      {"foreign event with data", withData, "http://127.0.0.1:9000", other, true, Verdict::Drop},
      {"own drag", drag, "kestrune://app", own, false, Verdict::Drag},
      {"foreign drag", drag, "http://127.0.0.1:9000", other, true, Verdict::Drop},
  };
  for (auto& c : cases) {
    c.message.origin = c.claimed;
    EXPECT_EQ(decide(c.message, c.pageUrl, c.acceptSimple), c.verdict) << c.what;
  }
}

TEST(PageMessages, RepliesAndEventsAreJson) {
  EXPECT_EQ(operationName("main.App.GetSettings"), "GetSettings");
  EXPECT_EQ(operationName("GetSettings"), "");
  EXPECT_EQ(operationName("other.App.X"), "");

  auto reply = parseJson(replyResultMessage("d:1", R"({"a":"中"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->as_object().at("result").as_string(), R"({"a":"中"})");
  auto error = parseJson(replyErrorMessage("d:2", "bad \"thing\""));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->as_object().at("error").as_string(), "bad \"thing\"");
  auto event = parseJson(eventMessage("desktop:status", ""));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->as_object().at("data").as_string(), "null");
}

TEST(WebOrigin, AsBrowsersWriteIt) {
  struct Case {
    std::string_view url, origin;
  } cases[] = {
      {"http://127.0.0.1:8080/boot?x=1#f", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM:80/", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://example.com:0443/", "http://example.com:443"},
      {"http://host:/", "http://host"},
      {"ws://host:80/socket", "ws://host"},
      {"wss://host:443", "wss://host"},
      {"ftp://host:21/file", "ftp://host"},
      {"kestrune://app/login.html", "kestrune://app"},
      {"KESTRUNE://APP", "kestrune://app"},
      {"kestrune://app:99/", "kestrune://app:99"},
      // IPv6 in brackets, compressed and in lower case as browsers write it.
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]:443/", "http://[2001:db8::1:0:0:1]:443"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]"},
      {"http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]"},
      {"https://[::]:443/", "https://[::]"},
      // IPv4 in any of the forms a browser reads.
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080"},
      {"http://2130706433/", "http://127.0.0.1"},
      {"http://0177.0.0.01/", "http://127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1"},
      // Who the page claims to be before an "@" is not its host.
      {"http://user:pass@host:81/", "http://host:81"},
      {"http://127.0.0.1:80@evil.example/", "http://evil.example"},
      {"http://evil.example@127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://%41pp.Example/", "http://app.example"},
      {"http:\\\\host\\path", "http://host"},
      {"http:host/path", "http://host"},
      {"http:///host/path", "http://host"},
      {"  http://ho\tst/ \n", "http://host"},
      {"blob:https://example.com/5d3f", "https://example.com"},
      {"blob:kestrune://app/5d3f", "kestrune://app"},
      {"BLOB:http://example.com:80/x", "http://example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(webOrigin(c.url), c.origin) << c.url;
}

TEST(WebOrigin, NoneForOpaqueOrMalformedAddresses) {
  for (std::string_view url : {"",
                               "about:blank",
                               "data:text/html,x",
                               "file:///etc/passwd",
                               "javascript:alert(1)",
                               "mailto:a@example.com",
                               "/relative/path",
                               "foo://bar/",
                               "blob:file:///x",
                               "blob:data:x",
                               "blob:blob:http://example.com/x",
                               "http://",
                               "http:///",
                               "http://[::1/",
                               "http://[::1]x/",
                               "http://[1:2:3]/",
                               "http://[::1::2]/",
                               "http://[1:2:3:4:5:6:7:8:9]/",
                               "http://[::1.2.3.256]/",
                               "http://host:99999/",
                               "http://host:12a/",
                               "http://ex ample/",
                               "http://ex%20ample/",
                               "http://exa\xcc\x88mple/",
                               "http://256.0.0.1/",
                               "http://1.2.3.4.5/",
                               "http://0x100000000/",
                               "http://1.2.3.09/",
                               "1http://host/",
                               "ht tp://host/"})
    EXPECT_EQ(webOrigin(url), "") << url;
}

TEST(WebOrigin, ListedOriginsAreComparedInTheSameForm) {
  EXPECT_TRUE(originListed("https://host/a?b", {"https://host:443"}));
  EXPECT_TRUE(
      originListed("http://127.0.0.1:5000/x", {"kestrune://app", "HTTP://127.0.0.1:5000/"}));
  EXPECT_FALSE(originListed("http://127.0.0.1:5001/", {"http://127.0.0.1:5000"}));
  EXPECT_FALSE(originListed("http://localhost:5000/", {"http://127.0.0.1:5000"}));
  EXPECT_FALSE(originListed("https://host/", {"http://host"}));
  // An address without an origin matches nothing, not even nothing.
  EXPECT_FALSE(originListed("about:blank", {"", "about:blank", "null"}));
  EXPECT_FALSE(originListed("http://host/", {}));
}

TEST(PageRuntime, OriginBoundScriptsCheckTheDocumentsOwnOrigin) {
  std::string guarded = originGuardedScript({"HTTP://127.0.0.1:80/x", "bad", "kestrune://app"},
                                            "run() // trailing comment");
  EXPECT_EQ(
      guarded,
      "if (window.__kestruneDocumentOrigin === location.origin && "
      "(location.origin === \"http://127.0.0.1\" || location.origin === \"kestrune://app\")) {\n"
      "run() // trailing comment\n}");
  EXPECT_EQ(originGuardedScript({"about:blank", ""}, "run()"), "");
  EXPECT_EQ(originGuardedScript({}, "run()"), "");
}

TEST(PageMessages, OtherOriginsAreLimitedToASimpleEvent) {
  EXPECT_EQ(messageLimit(true), kMaxMessageBytes);
  EXPECT_EQ(messageLimit(false), kMaxEventNameBytes + kEnvelopeOverheadBytes);
  // The largest name still fits in the envelope a page of another origin sends.
  json::object envelope;
  envelope["t"] = "emit";
  envelope["name"] = std::string(kMaxEventNameBytes, 'a');
  envelope["origin"] = "http://[2001:db8:1234:5678:9abc:def0:1234:5678]:65535";
  std::string text = toJson(envelope);
  EXPECT_LE(text.size(), messageLimit(false));
  EXPECT_TRUE(admitMessageLength(text.size(), false));
  EXPECT_FALSE(admitMessageLength(messageLimit(false) + 1, false));
  EXPECT_TRUE(admitMessageLength(messageLimit(false) + 1, true));
  EXPECT_FALSE(admitMessageLength(kMaxMessageBytes + 1, true));

  std::string bridge = bridgeWorldScript("");
  EXPECT_NE(bridge.find("var LIMIT = trusted ? " + std::to_string(kMaxMessageBytes) + " : " +
                        std::to_string(messageLimit(false)) + ";"),
            std::string::npos);
}

TEST(EngineSwitches, RemoteDebuggingInEveryForm) {
  for (std::string_view yes :
       {"--remote-debugging-port=9222", "--remote-debugging-port", "-remote-debugging-port=1",
        "/remote-debugging-port=1", "--Remote-Debugging-Port=1", "--remote-debugging-pipe",
        "-remote-debugging-pipe", "--remote-debugging-address=0.0.0.0",
        "-remote-debugging-address=0.0.0.0", "--remote-allow-origins=*", "-remote-allow-origins=*",
        "--remote-debugging-io-pipes=3,4", "--remote-debugging-socket-name=x"})
    EXPECT_TRUE(isRemoteDebuggingSwitch(yes)) << yes;
  for (std::string_view no :
       {"--disable-gpu", "remote-debugging-port=1", "9222", "--", "---remote-debugging-port=1",
        "--enable-logging=remote-debugging-port", "--remote-allow-originsX", ""})
    EXPECT_FALSE(isRemoteDebuggingSwitch(no)) << no;
}

TEST(EngineSwitches, FlagsSplitAsTheEngineReadsThem) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(splitEngineFlags(""), Args{});
  EXPECT_EQ(splitEngineFlags("  --a   --b=1\t-c "), (Args{"--a", "--b=1", "-c"}));
  EXPECT_EQ(splitEngineFlags(R"(--x="a b" "--y=c d" --z="q\"t")"),
            (Args{"--x=a b", "--y=c d", R"(--z=q"t)"}));
  EXPECT_EQ(splitEngineFlags(R"(--empty="")"), Args{"--empty="});
  EXPECT_EQ(splitEngineFlags(R"("")"), Args{""});
}

TEST(EngineSwitches, OnlyThePortVariableOpensDevTools) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string_view port, flags;
    bool offscreen;
    Args arguments;
    std::optional<int> devtools;
  } cases[] = {
      {"nothing asked", "", "", false, {}, std::nullopt},
      {"offscreen without flags", "", "", true, {"--disable-gpu"}, std::nullopt},
      {"offscreen with flags keeps them",
       "",
       "--use-gl=swiftshader",
       true,
       {"--use-gl=swiftshader"},
       std::nullopt},
      {"the port variable", "9222", "", false, {"--remote-debugging-port=9222"}, 9222},
      {"flags cannot open a port",
       "",
       "--remote-debugging-port=1 -remote-debugging-pipe --remote-debugging-address=0.0.0.0 "
       "--remote-allow-origins=* --disable-gpu",
       false,
       {"--disable-gpu"},
       std::nullopt},
      {"nor change the variable's address",
       "9222",
       "--remote-debugging-address=0.0.0.0 --x",
       true,
       {"--x", "--remote-debugging-port=9222"},
       9222},
      {"a port that is no number", "92a", "", false, {}, std::nullopt},
      {"port zero", "0", "", false, {}, std::nullopt},
      {"port too large", "65536", "", false, {}, std::nullopt},
      {"signed", "+80", "", false, {}, std::nullopt},
      {"highest port", "65535", "", false, {"--remote-debugging-port=65535"}, 65535},
  };
  for (const auto& c : cases) {
    EngineSetup setup = planEngineSetup(c.port, c.flags, c.offscreen);
    EXPECT_EQ(setup.arguments, c.arguments) << c.what;
    EXPECT_EQ(setup.devtoolsPort, c.devtools) << c.what;
  }
  EngineSetup stripped = planEngineSetup("", "--remote-debugging-port=1", false);
  ASSERT_EQ(stripped.notes.size(), 1u);
  EXPECT_NE(stripped.notes[0].find("ignored"), std::string::npos);
}

// Runs every function it is given on a thread of its own.
struct ThreadRunner {
  std::vector<std::thread> threads;
  std::mutex mu;
  void operator()(std::function<void()> fn) {
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(fn));
  }
  ~ThreadRunner() {
    for (auto& t : threads) t.join();
  }
};

TEST(MessageQueue, OneAtATimeInArrivalOrder) {
  ThreadRunner runner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  int running = 0, mostAtOnce = 0;
  {
    MessageQueue queue([&](std::function<void()> fn) { runner(std::move(fn)); }, 1 << 20);
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(queue.push(10, [&, i] {
        {
          std::lock_guard lock(mu);
          mostAtOnce = std::max(mostAtOnce, ++running);
        }
        std::this_thread::yield();
        std::lock_guard lock(mu);
        --running;
        seen.push_back(i);
        cv.notify_all();
      }));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() == 500; });
    lock.unlock();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(mostAtOnce, 1);
    // Bytes are given back once a message has been handled.
    while (queue.pending() != 0) std::this_thread::yield();
  }
}

TEST(MessageQueue, ExcessIsDroppedAndFailuresDoNotStopTheRest) {
  std::vector<std::function<void()>> started;
  MessageQueue queue([&](std::function<void()> fn) { started.push_back(std::move(fn)); }, 100);
  std::vector<int> ran;
  EXPECT_TRUE(queue.push(60, [&] { throw std::runtime_error("broken message"); }));
  EXPECT_TRUE(queue.push(40, [&] { ran.push_back(2); }));
  EXPECT_FALSE(queue.push(1, [&] { ran.push_back(3); })) << "over the budget";
  EXPECT_FALSE(queue.push(101, [&] {})) << "larger than the budget";
  EXPECT_EQ(queue.pending(), 100u);
  ASSERT_EQ(started.size(), 1u) << "one worker drains the queue";
  started[0]();
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_TRUE(queue.push(100, [&] { ran.push_back(4); }));
  ASSERT_EQ(started.size(), 2u) << "a drained queue starts a worker again";
  started[1]();
  EXPECT_EQ(ran, (std::vector<int>{2, 4}));
}

TEST(PageRuntime, FlagsAreAnObjectThatCannotEndTheScript) {
  std::string facade = pageFacadeScript(R"({"kestruneNativeTitlebar":true,"x":"</script>"})");
  EXPECT_NE(
      facade.find(R"(var flags = {"kestruneNativeTitlebar":true,"x":"\u003c/script\u003e"};)"),
      std::string::npos);
  for (std::string_view notObject : {"[]", "1", "oops", ""})
    EXPECT_NE(pageFacadeScript(notObject).find("var flags = {};"), std::string::npos) << notObject;
  std::string bridge = bridgeWorldScript("/* channel */");
  EXPECT_TRUE(bridge.starts_with("/* channel */"));
  EXPECT_NE(bridge.find(R"(var OWN_ORIGIN = "kestrune://app";)"), std::string::npos);
}

TEST(TrayPlacement, NextToTheIconInsideTheScreen) {
  const QRect screen(0, 0, 1920, 1040);  // available area above a bottom panel
  const QSize window(400, 484);
  struct Case {
    const char* what;
    QRect anchor;
    QPoint expected;
  } cases[] = {
      // The icon lies in the panel below the available area: the window ends
      // offset pixels above the area's edge, centred on the icon.
      {"bottom panel, middle", QRect(900, 1044, 24, 24), QPoint(911 - 200, 1040 - 6 - 484)},
      {"bottom-right corner is clamped", QRect(1890, 1044, 24, 24), QPoint(1920 - 6 - 400, 550)},
      {"top panel", QRect(100, 0, 24, 24), QPoint(6, 24 + 6)},
      {"pointer in the lower half opens above", QRect(1000, 800, 1, 1), QPoint(800, 800 - 6 - 484)},
      {"pointer in the upper half opens below", QRect(1000, 300, 1, 1), QPoint(800, 301 + 6)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placeBesideAnchor(c.anchor, window, screen, 6), c.expected) << c.what;
  // A window larger than the screen starts at its corner.
  EXPECT_EQ(placeBesideAnchor(QRect(10, 10, 1, 1), QSize(3000, 2000), screen, 6), QPoint(0, 0));
}

}  // namespace
}  // namespace kestrune::shell_qt

namespace kestrune::shell_qt {

TEST(LoopbackRule, OnlyTheReachableLoopbackOriginsGetRequests) {
  const std::string ui = "http://127.0.0.1:5000";
  auto reachable = [&](const std::string& origin) { return origin == ui; };
  struct Case {
    std::string url;
    bool loopback;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:5000/api/x", true, true},
      {"ws://127.0.0.1:5000/api/devices/ws", true, true},
      {"HTTP://127.0.0.1:5000/", true, true},
      {"http://127.0.0.1:5001/", true, false},
      {"https://127.0.0.1:5000/", true, false},
      {"wss://127.0.0.1:5000/", true, false},
      {"ws://127.0.0.1:9/", true, false},
      {"http://127.0.0.1/", true, false},
      {"http://127.1.2.3:5000/", true, false},
      {"http://0x7f.1:5001/", true, false},
      {"http://2130706433:5001/", true, false},
      {"http://0.0.0.0:5000/", true, false},
      {"http://[::1]:5000/", true, false},
      {"http://[::]:5000/", true, false},
      {"http://[::ffff:127.0.0.1]:5000/", true, false},
      {"http://[::ffff:7f00:1]:5001/", true, false},
      {"http://[0:0:0:0:0:0:0:1]/", true, false},
      {"http://localhost:5000/", true, false},
      {"http://LOCALHOST./", true, false},
      {"http://a.b.localhost:5000/", true, false},
      {"http://%6cocalhost:5000/", true, false},
      {"http://user:pw@127.0.0.1:5001/", true, false},
      // Not this machine.
      {"https://example.com/", false, true},
      {"http://128.0.0.1/", false, true},
      {"http://10.0.0.1/", false, true},
      {"http://localhost.example.com/", false, true},
      {"http://notlocalhost/", false, true},
      {"http://[::2]/", false, true},
      {"http://[::ffff:8.8.8.8]/", false, true},
      {"kestrune://app/login.html", false, true},
      {"data:text/html,x", false, true},
      {"blob:kestrune://app/1234", false, true},
      // A web address whose host cannot be named is not let through.
      {"http://b\xc3\xbc"
       "cher.example/",
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackAddress(c.url), c.loopback) << c.url;
    EXPECT_EQ(requestAllowed(c.url, reachable), c.allowed) << c.url;
  }
  // Nothing on loopback without someone to ask.
  EXPECT_FALSE(requestAllowed("http://127.0.0.1:5000/", nullptr));
  EXPECT_EQ(webSocketAsHttpOrigin("wss://h:443/x"), "https://h");
  EXPECT_EQ(webSocketAsHttpOrigin("ws://127.0.0.1:80/x"), "http://127.0.0.1");
}

}  // namespace kestrune::shell_qt
