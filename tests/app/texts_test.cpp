/*
 * Checks the desktop's text lookup by locale and key, the printf-like formatting of arguments, and
 * the window and tray titles. The expected strings are exact, so a change of wording has to be
 * made here too.
 */
#include <gtest/gtest.h>

#include "app/texts.h"

using namespace kestrune::app;

// An unknown or empty locale falls back to English, and an unknown key comes back as its own text,
// so a missing entry shows on screen.
TEST(DesktopText, LookupFallbackAndFormatting) {
  struct Case {
    std::string locale, key;
    std::vector<TextArg> args;
    std::string want;
  } cases[] = {
      {"zh", "status.ready", {}, "kestrune 已就绪"},
      {"en", "status.ready", {}, "kestrune is ready"},
      {"fr", "status.ready", {}, "kestrune is ready"},
      {"", "status.ready", {}, "kestrune is ready"},
      {"zh", "no.such.key", {}, "no.such.key"},
      {"zh", "wait.n_seconds", {std::int64_t{5}}, "5 秒"},
      {"en", "wait.n_minutes", {std::int64_t{3}}, "3 minutes"},
      // Without arguments the text is not formatted: the verb stays.
      {"zh", "wait.n_seconds", {}, "%d 秒"},
      {"en", "health.not_ready_connect", {std::string("1 minute"), std::string("refused")},
       "kestrune did not become ready within 1 minute (refused). Could not connect — make sure "
       "kestrune is running."},
      {"zh", "status.backup_database", {std::string("1.2.3")}, "发现客户端新版 1.2.3，正在备份数据库…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktopText(c.locale, c.key, c.args), c.want) << c.locale << " " << c.key;
}

// Mismatches follow the style of Go's fmt: a missing argument, a wrong type and a surplus argument
// each leave a marker in the text.
TEST(DesktopText, FormattingMismatchesAreVisibleNotFatal) {
  EXPECT_EQ(formatText("%s and %s", {std::string("a")}), "a and %!s(MISSING)");
  EXPECT_EQ(formatText("%d", {std::string("x")}), "%!d(string=x)");
  // The doubled percent prints as one; the second percent in the result opens the EXTRA marker.
  EXPECT_EQ(formatText("100%%", {std::int64_t{1}}), "100%%!(EXTRA int=1)");
}

// The match is exact and case-sensitive, so "ZH" gets the English titles.
TEST(Branding, ChineseOnlyForZh) {
  EXPECT_EQ(brandingTexts("zh").settingsTitle, "kestrune设置");
  EXPECT_EQ(brandingTexts("zh").devicePanelTitle, "kestrune — 本机文件授权");
  for (const char* l : {"en", "fr", "ZH", ""}) {
    EXPECT_EQ(brandingTexts(l).settingsTitle, "kestrune Settings") << l;
    EXPECT_EQ(brandingTexts(l).devicePanelTitle, "kestrune — Local file permissions") << l;
    EXPECT_EQ(brandingTexts(l).mainTitle, "kestrune");
    EXPECT_EQ(brandingTexts(l).trayTooltip, "kestrune");
  }
}
