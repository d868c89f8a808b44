/*
 * Turns the argument list into a CommandLine and answers the requests that need no desktop.
 * parseCommandLine looks up each argument through findOption and ends with an action, collected
 * values or, through failure, one error. answerCommandLine then prints and returns an exit status,
 * or returns nullopt and leaves the rest to its caller. helpText walks the same table that parsing
 * uses by default, so a new entry reaches both.
 */
#include "app/command_line.h"

#include <cstdio>

#include "app/build_info.h"

namespace kestrune::app {

namespace {

// Adding an option is adding a line here.
constexpr CommandLineOption kOptions[] = {
    {"--help", "-h", "", CommandLine::Action::help, "show this help and exit"},
    {"--version", "", "", CommandLine::Action::version,
     "show the version and the source revision and exit"},
    {"--policy", "", "", CommandLine::Action::policy,
     "show the organisation's policy in force (or why it cannot be read) and exit"},
};

struct EnvironmentVariable {
  std::string_view name;
  std::string_view help;
};

// Feeds helpText and nothing else: a line added here documents a variable but does not make the
// desktop read it.
constexpr EnvironmentVariable kEnvironment[] = {
    {"KESTRUNE_HOME", "data directory (default ~/.kestrune); one desktop runs per data directory"},
    {"KESTRUNE_COMPANY_URL", "company server address when none is stored"},
    {"KESTRUNE_DESKTOP_PORTABLE_ZIP", "location of the portable runtime package"},
    {"KESTRUNE_DEVTOOLS_PORT",
     "serve the web views' DevTools protocol on 127.0.0.1:PORT (for tests)"},
    {"KESTRUNE_LOG_WEB_ENGINE", "1: let the web engine's own messages through to standard error"},
    {"KESTRUNE_SHOW_TRAY_WINDOW",
     "1: show the tray's window once started (desktops without a tray)"},
    {"QTWEBENGINE_CHROMIUM_FLAGS",
     "switches for the web engine (remote debugging switches are dropped)"},
};

const CommandLineOption* findOption(std::span<const CommandLineOption> options,
                                    std::string_view name) {
  // The check for an empty shortName matters for an empty argument: without it, "" would equal the
  // missing short name of --version and select that option.
  for (const CommandLineOption& option : options)
    if (option.name == name || (!option.shortName.empty() && option.shortName == name))
      return &option;
  return nullptr;
}

// Starts from a fresh CommandLine, so actions and values gathered before the mistake are dropped.
CommandLine failure(std::string message) {
  CommandLine cmd;
  cmd.action = CommandLine::Action::fail;
  cmd.error = std::move(message);
  return cmd;
}

}  // namespace

// Looks up the long name, since parsing stores values under option->name even when the short form
// was typed.
std::optional<std::string> CommandLine::value(std::string_view option) const {
  if (auto it = values.find(option); it != values.end()) return it->second;
  return std::nullopt;
}

std::span<const CommandLineOption> commandLineOptions() { return kOptions; }

CommandLine parseCommandLine(const std::vector<std::string_view>& args,
                             std::span<const CommandLineOption> options) {
  CommandLine cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    // Splits at the first '=', so "--name=a=b" gives the value "a=b". Only long options are split;
    // "-h=1" is looked up whole and fails as unknown.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    const CommandLineOption* option = findOption(options, name);
    if (!option) {
      if (arg.starts_with("-")) return failure("unknown option " + std::string(name));
      return failure("unexpected argument " + std::string(arg));
    }
    if (option->valueName.empty()) {
      // Tests that an '=' was present, not that text follows it, so "--help=" is refused too.
      if (inlineValue) return failure("option " + std::string(name) + " takes no value");
      // The first answering switch wins; later ones are still checked.
      if (cmd.action == CommandLine::Action::run) cmd.action = option->action;
      continue;
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even one starting with "--", and advances
      // i so that the loop does not parse it again.
      value = args[++i];
    } else {
      return failure("option " + std::string(name) + " needs a value (" +
                     std::string(option->valueName) + ")");
    }
    // Covers both forms: "--name=" and a separate empty argument.
    if (value.empty())
      return failure("option " + std::string(name) + " needs a value (" +
                     std::string(option->valueName) + ")");
    if (cmd.values.contains(option->name))
      return failure("option " + std::string(option->name) + " is given more than once");
    cmd.values.emplace(std::string(option->name), std::string(value));
  }
  return cmd;
}

std::string versionText() {
  std::string text(productName());
  text += " ";
  text += productVersion();
  text += " (revision ";
  text += sourceRevision();
  text += ")";
  return text;
}

std::string helpText() {
  std::string text = "Usage: kestrune [OPTION]...\n";
  text +=
      "The kestrune desktop: your company's web workspace, its agents' access to the\n"
      "folders you grant, and local agent tasks. Without options it starts the desktop,\n"
      "or brings the running one forward.\n\nOptions:\n";
  // Pads the left part to 30 characters: "-h, --help" has 10 and gets 20 spaces. At 30 or more a
  // single space is used, which also keeps the unsigned subtraction from wrapping.
  auto column = [&](std::string left, std::string_view help) {
    text += "  " + left;
    text.append(left.size() < 30 ? 30 - left.size() : 1, ' ');
    text += help;
    text += "\n";
  };
  for (const CommandLineOption& option : kOptions) {
    std::string left(option.name);
    if (!option.shortName.empty()) left = std::string(option.shortName) + ", " + left;
    if (!option.valueName.empty()) left += " " + std::string(option.valueName);
    column(left, option.help);
  }
  text += "\nEnvironment:\n";
  for (const EnvironmentVariable& env : kEnvironment) {
    text += "  " + std::string(env.name) + "\n      " + std::string(env.help) + "\n";
  }
  text += "\nThe log is logs/kestrune.log in the data directory.\n";
  return text;
}

std::optional<int> answerCommandLine(const CommandLine& cmd, std::FILE* out, std::FILE* err) {
  switch (cmd.action) {
    case CommandLine::Action::run:
    case CommandLine::Action::policy:  // answered by the process entry, which knows the source
      // nullopt alone does not tell these two apart, so the caller has to look at cmd.action for
      // policy before it starts the desktop.
      return std::nullopt;
    case CommandLine::Action::version: {
      std::string text = versionText() + "\n";
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
      return 0;
    }
    case CommandLine::Action::help: {
      std::string text = helpText();
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
      return 0;
    }
    case CommandLine::Action::fail:
      break;
  }
  // Reached only by fail, as the other actions return inside the switch.
  std::string text = "kestrune: " + cmd.error + "\nTry 'kestrune --help' for more information.\n";
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return 2;
}

}  // namespace kestrune::app
