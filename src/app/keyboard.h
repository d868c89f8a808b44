// The desktop's keyboard shortcuts (README, "Keyboard").
#pragma once

namespace kestrune::app {

// Opens the preferences from the main window and the device panel.
inline constexpr const char* kPreferencesShortcut = "Ctrl+,";
// Quits from any window, as the preferences' quit button does.
inline constexpr const char* kQuitShortcut = "Ctrl+Q";
// Closes the preferences.
inline constexpr const char* kCloseShortcut = "Esc";

}  // namespace kestrune::app
