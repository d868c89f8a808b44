// The desktop's own texts (window titles, tray tooltip, status lines) in its
// two interface languages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::app {

using TextArg = std::variant<std::string, std::int64_t>;

// The text of key in the locale, else in English, else the key itself. With
// arguments, %s and %d are replaced in order; without, the text is returned
// unformatted (a "%" stays as it is).
std::string desktopText(std::string_view locale, std::string_view key,
                        const std::vector<TextArg>& args = {});

// The Chinese text, " / " and the English one.
std::string bilingualText(std::string_view key, const std::vector<TextArg>& args = {});

// printf-style formatting of %s, %d and %% with the arguments in order.
// A verb without an argument reads "%!s(MISSING)"; arguments left over are
// appended as "%!(EXTRA ...)", so a wrong table entry shows instead of crashing.
std::string formatText(std::string_view format, const std::vector<TextArg>& args);

struct BrandingTexts {
  std::string mainTitle;
  std::string settingsTitle;
  std::string devicePanelTitle;
  std::string trayTooltip;
};

// "zh" selects the Chinese texts; any other value the English ones.
BrandingTexts brandingTexts(std::string_view locale);

}  // namespace kestrune::app
