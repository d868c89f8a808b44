// The web engine's switches as this desktop sets them. Remote debugging (the
// Chrome DevTools Protocol) opens a port through which any local process can
// read and drive every page, tokens included, so it is enabled only through
// KESTRUNE_DEVTOOLS_PORT and never by switches that reach the engine some
// other way. Free of Qt so that the decisions can be tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell_qt {

// Splits a QTWEBENGINE_CHROMIUM_FLAGS value into arguments: separated by
// spaces or tabs, double quotes group and are dropped, a backslash inside
// quotes takes the next character as it is.
std::vector<std::string> splitEngineFlags(std::string_view flags);

// True for the switches that open or configure remote debugging, in any of
// the forms the engine reads ("--name", "-name", "/name" on Windows, with or
// without "=value", any letter case): every remote-debugging-* switch
// (port, pipe, address, ...) and remote-allow-origins.
bool isRemoteDebuggingSwitch(std::string_view argument);

// A decimal port number from 1 to 65535, nothing else.
std::optional<int> parseDevtoolsPort(std::string_view text);

struct EngineSetup {
  // Arguments for the engine, in order.
  std::vector<std::string> arguments;
  // The DevTools port when one was asked for and is valid.
  std::optional<int> devtoolsPort;
  // What start-up should log about the choices made.
  std::vector<std::string> notes;
};

// The engine's arguments from the values of KESTRUNE_DEVTOOLS_PORT and
// QTWEBENGINE_CHROMIUM_FLAGS: the flags without remote debugging switches,
// "--disable-gpu" when no flags were given and the platform is offscreen,
// and "--remote-debugging-port=N" when the port variable names a valid port.
EngineSetup planEngineSetup(std::string_view devtoolsPortVariable, std::string_view chromiumFlags,
                            bool offscreen);

}  // namespace kestrune::shell_qt
