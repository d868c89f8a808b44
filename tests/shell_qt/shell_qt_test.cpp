// The decisions of the Qt desktop framework that need no window: what a page
// message may do, where assets and pages are, where a tray window goes.
#include <gtest/gtest.h>

#include "base/json.h"
#include "shell_qt/page_protocol.h"
#include "shell_qt/page_runtime.h"
#include "shell_qt/tray_placement.h"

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

TEST(PageRuntime, FlagsAreAnObjectThatCannotEndTheScript) {
  std::string facade = pageFacadeScript(R"({"kestruneNativeTitlebar":true,"x":"</script>"})");
  EXPECT_NE(facade.find(R"(var flags = {"kestruneNativeTitlebar":true,"x":"\u003c/script\u003e"};)"),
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
