// Routing of the "desktop:" events and the pure rules behind it.
#include <gtest/gtest.h>

#include "app/event_bridge.h"
#include "app/login_flow.h"
#include "app_harness.h"

using namespace kestrune;
using namespace kestrune::app;
using test::AppHarness;

// Checks the parsers that turn "desktop:" event names into values, then the same rules at work in
// an App on the fake shell. An event carries its payload in its name, so a parser has to recognise
// its own prefix and answer nullopt when the rest is malformed. The routing tests start the
// harness, emit an event as if from a chosen window and read the effect off the fake. What a page
// can cause is bounded by the address check, by OpenLimit for each window, by the window an event
// comes from and by the navigation policy.
TEST(ValidateOpenURL, AcceptsWebAndMailAddressesOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  };
  // An accepted address comes back cleaned: outer blanks go, the scheme is lowered and a blank in
  // the path becomes %20, while the host keeps its case. A port may be empty or go up to 65535,
  // but 99999 is refused. The explicit length 22 keeps the zero byte and the "x" after it; a
  // string built from the bare literal would end after 20 characters and be accepted.
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"  http://example.com  ", "http://example.com"},
      {"HTTPS://Example.com/", "https://Example.com/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"mailto:", std::nullopt},
      {"mailto://", std::nullopt},
      {"https://", std::nullopt},
      {"http:///path", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"kestrune://app/login.html", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string("https://example.com/\0x", 22), std::nullopt},
      {"not a url", std::nullopt},
      {"https://example.com/a b", "https://example.com/a%20b"},
      // A host holds no character that no host can; a port is a number.
      {"http://exa mple.com/", std::nullopt},
      {"http://exa<mple.com/", std::nullopt},
      {"http://exa>mple.com/", std::nullopt},
      {"http://exa\"mple.com/", std::nullopt},
      {"http://exa%20mple.com/", std::nullopt},
      {"http://exa%3Cmple.com/", std::nullopt},
      {"http://x.example:port/", std::nullopt},
      {"http://x.example:80a/", std::nullopt},
      {"http://x.example:99999/", std::nullopt},
      {"http://[::1]:port/", std::nullopt},
      {"http://user@x.example:8080/", "http://user@x.example:8080/"},
      {"http://x.example:65535/a", "http://x.example:65535/a"},
      {"http://x.example:/a", "http://x.example:/a"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"https://sub-1.example.com/?q=a:b", "https://sub-1.example.com/?q=a:b"},
  };
  for (const auto& c : cases) {
    auto got = validateOpenURL(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " accepted as " << *got;
      // Every refusal has the same message, whatever the cause, so a caller cannot tell a bad
      // scheme from a bad host.
      EXPECT_EQ(got.error().message(), "url is not allowed");
    }
  }
}

TEST(ParseOpenURLEvent, DecodesAQueryComponent) {
  struct Case {
    std::string name;
    std::optional<std::string> address;
  };
  // "+" means a blank and "%2B" a plus, so "q%3Da%2Bb" yields "q=a+b" and "q%3Da+b" yields "q=a
  // b". The address is checked after decoding, which is how a bare mailto, an ftp address and an
  // encoded zero byte are caught. An escape cut short, such as the final "%2", refuses the whole
  // event.
  const Case cases[] = {
      {"desktop:open-url:https%3A%2F%2Fexample.com%2F%3Fq%3Da%2Bb", "https://example.com/?q=a+b"},
      {"desktop:open-url:https%3A%2F%2Fexample.com%2F%3Fq%3Da+b", "https://example.com/?q=a b"},
      {"desktop:open-url:mailto%3Ahr%40example.com", "mailto:hr@example.com"},
      {"desktop:open-url:mailto%3A", std::nullopt},
      {"desktop:open-url:ftp%3A%2F%2Fexample.com", std::nullopt},
      {"desktop:open-url:https%3A%2F%2Fexample.com%2", std::nullopt},
      {"desktop:open-url:https%3A%2F%2Fexample.com%00", std::nullopt},
      {"desktop:open-url", std::nullopt},
      {"desktop:other:https%3A%2F%2Fexample.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOpenURLEvent(c.name), c.address) << c.name;
}

TEST(ParseWindowBackgroundEvent, ThreeByteValues) {
  struct Case {
    std::string name;
    std::optional<shell::Rgba> colour;
  };
  // Exactly three decimal fields from 0 to 255 are needed, and the colour is always opaque, with
  // 255 as its fourth value. Leading zeros do no harm, so 007 is 7, but a sign, a blank or an
  // empty field refuses the event instead of counting as zero.
  const Case cases[] = {
      {"desktop:background:255:255:255", shell::Rgba{255, 255, 255, 255}},
      {"desktop:background:0:12:34", shell::Rgba{0, 12, 34, 255}},
      {"desktop:background:007:8:9", shell::Rgba{7, 8, 9, 255}},
      {"desktop:background:1:2", std::nullopt},
      {"desktop:background:1:2:3:4", std::nullopt},
      {"desktop:background:256:0:0", std::nullopt},
      {"desktop:background:-1:0:0", std::nullopt},
      {"desktop:background:1::3", std::nullopt},
      {"desktop:background: 1:2:3", std::nullopt},
      {"desktop:background:1000:2:3", std::nullopt},
      {"desktop:backgrounds:1:2:3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWindowBackgroundEvent(c.name), c.colour) << c.name;
}

TEST(ParseLocaleEvent, OnlyTheTwoLanguages) {
  EXPECT_EQ(parseLocaleEvent("desktop:locale:zh"), "zh");
  EXPECT_EQ(parseLocaleEvent("desktop:locale:en"), "en");
  // The match is exact: capitals or a trailing blank are refused, not corrected.
  for (auto bad : {"desktop:locale:fr", "desktop:locale:", "desktop:locale:EN", "desktop:locale:en "})
    EXPECT_EQ(parseLocaleEvent(bad), std::nullopt) << bad;
}

TEST(EventRouting, OpenURLFromAnyWindowOpensExternally) {
  AppHarness h;
  h.start();
  h.emit("desktop:open-url:https%3A%2F%2Fexample.com%2Fdocs", h.prefs());
  // The refused address stands between two good ones to show that it leaves nothing in the list
  // and does not stop the event after it.
  h.emit("desktop:open-url:javascript%3Aalert(1)", h.main());
  h.emit("desktop:open-url:https%3A%2F%2Fexample.com%2Fmore", h.main());
  EXPECT_EQ(h.fake->opened, (std::vector<std::string>{"https://example.com/docs", "https://example.com/more"}));
}

TEST(OpenLimit, ABurstThenOnePerSecondForEachWindow) {
  using namespace std::chrono_literals;
  using V = OpenLimit::Verdict;
  OpenLimit limit;
  // An hour past the clock's zero, so no step falls on a default time_point.
  const auto t0 = OpenLimit::Clock::time_point{} + 1h;
  // The steps fit an allowance of 5 that regains 1 a second. The five opens up to 3 ms use it up,
  // and by 1004 ms one has come back. By 3100 ms 3.1 have been regained and 1 spent, leaving 2.1:
  // two opens, then a drop. After the long pause the count stops at 5. dropLogged marks the first
  // drop after an open, and the drops that follow it directly are plain drop, so a flood gives one
  // log line.
  struct Step {
    const char* window;
    std::chrono::milliseconds at;
    V verdict;
  } steps[] = {
      {"main", 0ms, V::open},
      {"main", 0ms, V::open},
      {"main", 1ms, V::open},
      {"main", 2ms, V::open},
      {"main", 3ms, V::open},
      {"main", 4ms, V::dropLogged},
      {"main", 5ms, V::drop},
      {"main", 500ms, V::drop},
      {"prefs", 500ms, V::open},  // windows do not share a bound
      {"main", 1004ms, V::open},
      {"main", 1010ms, V::dropLogged},
      {"main", 3100ms, V::open},
      {"main", 3101ms, V::open},
      {"main", 3102ms, V::dropLogged},
      // A long pause gives the whole burst back, never more.
      {"main", 60000ms, V::open},
      {"main", 60000ms, V::open},
      {"main", 60000ms, V::open},
      {"main", 60000ms, V::open},
      {"main", 60000ms, V::open},
      {"main", 60000ms, V::dropLogged},
  };
  int n = 0;
  for (const auto& step : steps)
    EXPECT_EQ(limit.take(step.window, t0 + step.at), step.verdict)
        << "step " << n++ << " " << step.window << " at " << step.at.count() << " ms";
}

TEST(EventRouting, OpensByEventAreBoundedPerWindow) {
  AppHarness h;
  h.start();
  for (int i = 0; i < 200; ++i)
    h.emit("desktop:open-url:https%3A%2F%2Fexample.com%2F" + std::to_string(i), h.main());
  // The burst, and at most one more if the loop took a second.
  EXPECT_GE(h.fake->opened.size(), 5u);
  EXPECT_LE(h.fake->opened.size(), 6u);
  // The first address is among those opened, so the bound keeps the start of a burst and drops
  // what comes later.
  EXPECT_EQ(h.fake->opened.front(), "https://example.com/0");
  // The main window has just used up its allowance, yet the settings window can still open an
  // address.
  h.emit("desktop:open-url:https%3A%2F%2Fexample.com%2Fprefs", h.prefs());
  EXPECT_EQ(h.fake->opened.back(), "https://example.com/prefs");
}

TEST(EventRouting, OpenExternalNeedsTheApplication) {
  AppHarness h;
  // The address is a good one, so before start() only the missing application can be the reason.
  // After start() the same call is judged by its address.
  EXPECT_EQ(h.app->events().OpenExternal("https://example.com").error().message(),
            "application is not ready");
  h.start();
  EXPECT_EQ(h.app->events().OpenExternal("file:///etc").error().message(), "url is not allowed");
  EXPECT_TRUE(h.app->events().OpenExternal("https://example.com"));
}

TEST(EventRouting, BackgroundAndLocaleOnlyFromTheMainWindow) {
  AppHarness h;
  h.start();
  h.emit("desktop:background:1:2:3", h.prefs());
  h.emit("desktop:background:1:2:3", h.panel());
  // The background is optional in the fake, and an unset one also counts as different from this
  // colour.
  EXPECT_NE(h.main()->background, (shell::Rgba{1, 2, 3, 255}));
  h.emit("desktop:background:1:2:3", h.main());
  EXPECT_EQ(h.main()->background, (shell::Rgba{1, 2, 3, 255}));

  h.emit("desktop:locale:en", h.prefs());
  EXPECT_EQ(h.app->store().get().Locale, "zh");
  // The main window may change the language, but an unknown one leaves the stored value as it was.
  h.emit("desktop:locale:fr", h.main());
  EXPECT_EQ(h.app->store().get().Locale, "zh");
  h.emit("desktop:locale:en", h.main());
  EXPECT_EQ(h.app->store().get().Locale, "en");
  // The new language takes effect at once: the settings window is retitled without a restart.
  EXPECT_EQ(h.prefs()->title, "kestrune Settings");
}

TEST(EventRouting, SignInEventsOnlyFromTheMainWindow) {
  AppHarness h;
  h.start();
  // The window is first moved to another page, so that staying there and moving to the sign-in
  // page can be told apart.
  h.main()->navigate("http://127.0.0.1:1/chat");
  h.emit("desktop:show-login", h.prefs());
  h.emit("desktop:show-login", h.panel());
  EXPECT_EQ(h.main()->url(), "http://127.0.0.1:1/chat");
  h.emit("desktop:show-login", h.main());
  EXPECT_EQ(h.main()->url(), "/login.html?server=1");
  EXPECT_TRUE(h.app->login().loginVisible());
}

// The main window may only show the desktop's own pages and the company
// workspace's origin; everything a browser can open goes outside.
TEST(NavigationPolicy, OwnPagesAndTheWorkspaceOriginOnly) {
  // The stored address spells out port 443, the default for https, so the policy has to treat it
  // as equal to the same host without a port.
  AppHarness h([](AppConfig&) {}, std::string(R"({"companyUrl":"https://company.example:443"})"));
  h.start();
  using shell::Navigation;
  struct Case {
    std::string url;
    bool newWindow;
    Navigation expected;
  };
  const Case cases[] = {
      {"kestrune://app/login.html", false, Navigation::Allow},
      {"https://company.example/", false, Navigation::Allow},
      {"https://COMPANY.example:443/chat", false, Navigation::Allow},
      {"https://company.example:8443/", false, Navigation::OpenExternally},
      {"https://user@company.example/chat", false, Navigation::Allow},
      {"https://company.example@evil.example/", false, Navigation::OpenExternally},
      {"http://127.0.0.1:9/", false, Navigation::OpenExternally},
      {"https://company.example/", true, Navigation::OpenExternally},
      {"kestrune://app/login.html", true, Navigation::Refuse},
      {"javascript:alert(1)", false, Navigation::Refuse},
      {"file:///etc/passwd", false, Navigation::Refuse},
      {"mailto:hr@example.com", false, Navigation::OpenExternally},
  };
  // The fake only stores the policy the App gave it, so the test asks it directly and no window
  // navigates.
  for (const auto& c : cases)
    EXPECT_EQ(h.fake->policy("main", c.url, c.newWindow), c.expected) << c.url << " new=" << c.newWindow;

  // Once the local UI server runs, the workspace is its origin and the
  // company server's own pages open outside.
  ASSERT_TRUE(h.app->companyUIEntry("https://company.example", "x"));
  std::string local = h.app->companyUIOrigin();
  EXPECT_EQ(h.fake->policy("main", local + "/chat", false), Navigation::Allow);
  EXPECT_EQ(h.fake->policy("main", "https://company.example/", false), Navigation::OpenExternally);
}
