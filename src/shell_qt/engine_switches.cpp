/*
 * Builds the web engine's extra arguments from a flags text and a devtools port text.
 * planEngineSetup splits the flags, drops the remote debugging ones, then appends a port switch of
 * its own if the port text parses. No state is kept between calls, and rejected input is reported
 * as notes rather than errors.
 */
#include "shell_qt/engine_switches.h"

#include <charconv>
#include <utility>

#include "base/json.h"

namespace kestrune::shell_qt {

// Quotes may open in mid-argument and are dropped, so --a="b c" gives the single argument --a=b c.
// A backslash escapes only inside quotes, and an unclosed quote runs to the end of the text.
std::vector<std::string> splitEngineFlags(std::string_view flags) {
  std::vector<std::string> out;
  std::string current;
  bool inArgument = false, quoted = false;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    char c = flags[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < flags.size()) {
        current.push_back(flags[++i]);
      } else {
        current.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (inArgument) out.push_back(std::exchange(current, {}));
      inArgument = false;
    } else if (c == '"') {
      // Setting inArgument here lets "" produce an empty argument.
      quoted = inArgument = true;
    } else {
      current.push_back(c);
      inArgument = true;
    }
  }
  if (inArgument) out.push_back(std::move(current));
  return out;
}

bool isRemoteDebuggingSwitch(std::string_view argument) {
  std::size_t prefix = 0;
  if (argument.starts_with("--"))
    prefix = 2;
  else if (argument.starts_with("-") || argument.starts_with("/"))
    prefix = 1;
  else
    return false;
  // Without an '=' find returns npos, and substr clamps the huge length to the rest of the text.
  std::string_view name = argument.substr(prefix, argument.find('=') - prefix);
  constexpr std::string_view kDebugging = "remote-debugging";
  return asciiEqualFold(name.substr(0, kDebugging.size()), kDebugging) ||
         asciiEqualFold(name, "remote-allow-origins");
}

std::optional<int> parseDevtoolsPort(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so it reads 9222 from "9222x" and only the end
  // comparison rejects that.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535 || !(text[0] >= '0' && text[0] <= '9')) return std::nullopt;
  return value;
}

EngineSetup planEngineSetup(std::string_view devtoolsPortVariable, std::string_view chromiumFlags,
                            bool offscreen) {
  EngineSetup setup;
  std::vector<std::string> flags = splitEngineFlags(chromiumFlags);
  std::size_t given = flags.size();
  std::erase_if(flags, [](const std::string& flag) { return isRemoteDebuggingSwitch(flag); });
  if (flags.size() != given)
    setup.notes.push_back(
        "devtools: remote debugging switches in QTWEBENGINE_CHROMIUM_FLAGS are ignored; "
        "KESTRUNE_DEVTOOLS_PORT alone enables it");
  // given was counted before filtering, so flags holding only a debugging switch still suppress
  // this default.
  if (given == 0 && offscreen) flags.push_back("--disable-gpu");
  setup.arguments = std::move(flags);

  if (!devtoolsPortVariable.empty()) {
    setup.devtoolsPort = parseDevtoolsPort(devtoolsPortVariable);
    if (setup.devtoolsPort) {
      setup.arguments.push_back("--remote-debugging-port=" + std::to_string(*setup.devtoolsPort));
      setup.notes.push_back("devtools: remote debugging on 127.0.0.1:" +
                            std::to_string(*setup.devtoolsPort));
    } else {
      setup.notes.push_back(
          "devtools: KESTRUNE_DEVTOOLS_PORT is not a port number; remote debugging stays off");
    }
  }
  return setup;
}

}  // namespace kestrune::shell_qt
