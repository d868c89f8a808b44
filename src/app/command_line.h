// The desktop's command line. Read before any window or framework object
// exists, so that --version and --help work without a display.
//
// Every option is one entry of the table in command_line.cpp: its name, the
// name of its value when it takes one, and its line of help. An option with a
// value is given as "--name VALUE" or "--name=VALUE" and is read back with
// CommandLine::value.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

struct CommandLine {
  enum class Action { run, version, help, policy, fail };
  Action action = Action::run;
  // Action::fail: what was wrong, for standard error.
  std::string error;
  // Options with a value, by option name ("--policy").
  std::map<std::string, std::string, std::less<>> values;

  std::optional<std::string> value(std::string_view option) const;
};

struct CommandLineOption {
  std::string_view name;       // "--version"
  std::string_view shortName;  // "-h", or empty
  // Empty for a switch; otherwise the placeholder of its value in the help.
  std::string_view valueName;
  // What a switch asks for (run: nothing beyond its presence).
  CommandLine::Action action;
  std::string_view help;
};

// The desktop's options.
std::span<const CommandLineOption> commandLineOptions();

// args excludes the program name.
CommandLine parseCommandLine(const std::vector<std::string_view>& args,
                             std::span<const CommandLineOption> options = commandLineOptions());

// "kestrune 0.0.7 (revision 0123456789ab)"
std::string versionText();
// Usage, the options and the environment variables the desktop reads.
std::string helpText();

// Handles what the command line asks for that is not running the desktop:
// prints to out or err and returns the exit status (0 for --version and
// --help, 2 for a mistake). nullopt: run the desktop with cmd.
std::optional<int> answerCommandLine(const CommandLine& cmd, std::FILE* out, std::FILE* err);

}  // namespace kestrune::app
