#include "base/ascii.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace kestrune;

TEST(Ascii, ClassesTrimsAndCase) {
  struct Case {
    std::string_view text, trimmed, trimmedBlank;
  } cases[] = {
      {"", "", ""},
      {"  a b \t", "a b", "a b"},
      {"\r\n\v\fx\n", "x", "\r\n\v\fx\n"},
      {"\t\t", "", ""},
      {"\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x"},  // no-break space is not ASCII space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(ascii::trimBlank(c.text), c.trimmedBlank) << c.text;
  }
  EXPECT_EQ(ascii::lower("HTTPS://Host.EXAMPLE/ÄÖ"), "https://host.example/ÄÖ");
  static_assert(ascii::toLower('Z') == 'z' && ascii::toLower('[') == '[');
  static_assert(ascii::isSpace('\v') && !ascii::isSpace('\0') && !ascii::isBlank('\n'));
}

TEST(Ascii, LowerIgnoresTheLocale) {
  // A Latin-1 locale would lower 0xC4 to 0xE4 through std::tolower.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1") ||
      std::setlocale(LC_CTYPE, "en_US.ISO-8859-1")) {
    EXPECT_EQ(ascii::lower("A\xc4"), "a\xc4");
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(ascii::lower("A\xc4"), "a\xc4");
}
