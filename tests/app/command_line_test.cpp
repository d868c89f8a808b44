/*
 * Checks the command line in its two steps: parseCommandLine() turns arguments into an action, an
 * error text and option values, and answerCommandLine() prints the answer and gives an exit
 * status. The parser is tried with the desktop's own options and with a table made here, whose
 * --policy takes a value. capture() collects both output streams, so a test can also tell which
 * stream a text went to.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/build_info.h"
#include "app/command_line.h"

using namespace kestrune::app;
using Action = CommandLine::Action;

namespace {

// A table with an option that takes a value, as later options will.
constexpr CommandLineOption kWithValue[] = {
    {"--help", "-h", "", Action::help, "help"},
    {"--version", "", "", Action::version, "version"},
    {"--policy", "", "FILE", Action::run, "policy file"},
};

// Uses temporary files because answerCommandLine() writes to C streams. A status of -1 means that
// it gave no answer, so the caller should go on and run the desktop.
std::string capture(const CommandLine& cmd, int& status, std::string& err) {
  std::FILE* out = std::tmpfile();
  std::FILE* errFile = std::tmpfile();
  auto answered = answerCommandLine(cmd, out, errFile);
  status = answered ? *answered : -1;
  // Rewinding is required between writing and reading the same stream, and it also goes back to
  // the start of the text. The loop ends at the first empty read: 5000 bytes arrive as 4096 and
  // then 904. Closing the stream deletes the temporary file.
  auto read = [](std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
  };
  err = read(errFile);
  return read(out);
}

}  // namespace

// In the desktop's own table --policy is a switch with an action of its own. An error later on the
// line overrides an action already chosen, as with --version followed by --nope.
TEST(CommandLine, ParsesTheDesktopsOptions) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::string error;  // part of it
  } cases[] = {
      {{}, Action::run, ""},
      {{"--version"}, Action::version, ""},
      {{"--help"}, Action::help, ""},
      {{"-h"}, Action::help, ""},
      {{"--policy"}, Action::policy, ""},
      // The first answering switch decides; the rest are still checked.
      {{"--help", "--version"}, Action::help, ""},
      {{"--version", "--nope"}, Action::fail, "unknown option --nope"},
      {{"--bogus"}, Action::fail, "unknown option --bogus"},
      {{"-x"}, Action::fail, "unknown option -x"},
      {{"--bogus=1"}, Action::fail, "unknown option --bogus"},
      {{"--version=2"}, Action::fail, "option --version takes no value"},
      {{"file.txt"}, Action::fail, "unexpected argument file.txt"},
      // Qt's own switches are not the desktop's: the web engine never sees
      // the command line.
      {{"-platform", "offscreen"}, Action::fail, "unknown option -platform"},
  };
  for (const auto& c : cases) {
    CommandLine cmd = parseCommandLine(c.args);
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(cmd.action, c.action) << shown;
    // Finding an empty string always succeeds, so this line proves nothing for cases without an
    // error; the check below covers those.
    EXPECT_NE(cmd.error.find(c.error), std::string::npos) << shown << "-> " << cmd.error;
    if (c.error.empty()) {
      EXPECT_TRUE(cmd.error.empty()) << shown;
    }
  }
}

// A value may follow as the next argument or after an equals sign. An empty value counts as
// missing, and a repeated option is an error that leaves no value behind. A value is kept even
// when another switch decides the action, as in the third case.
TEST(CommandLine, OptionsWithValues) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::string policy;  // expected value, empty when none
    std::string error;
  } cases[] = {
      {{"--policy", "/etc/p.json"}, Action::run, "/etc/p.json", ""},
      {{"--policy=/etc/p.json"}, Action::run, "/etc/p.json", ""},
      {{"--policy=/a", "--version"}, Action::version, "/a", ""},
      {{"--policy"}, Action::fail, "", "option --policy needs a value (FILE)"},
      {{"--policy="}, Action::fail, "", "option --policy needs a value (FILE)"},
      {{"--policy", "a", "--policy", "b"}, Action::fail, "", "given more than once"},
  };
  for (const auto& c : cases) {
    CommandLine cmd = parseCommandLine(c.args, kWithValue);
    EXPECT_EQ(cmd.action, c.action) << c.args.size();
    EXPECT_EQ(cmd.value("--policy").value_or(""), c.policy);
    if (!c.error.empty()) {
      EXPECT_NE(cmd.error.find(c.error), std::string::npos) << cmd.error;
    }
  }
}

TEST(CommandLine, AnswersVersionHelpAndMistakes) {
  int status = 0;
  std::string err;

  std::string version = capture(parseCommandLine({"--version"}), status, err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(version, "kestrune " + std::string(productVersion()) + " (revision " +
                         std::string(sourceRevision()) + ")\n");
  // The version is written out here, so raising it means changing this line too.
  EXPECT_EQ(productVersion(), "0.0.7");
  EXPECT_FALSE(sourceRevision().empty());

  std::string help = capture(parseCommandLine({"--help"}), status, err);
  EXPECT_EQ(status, 0);
  for (const char* word : {"--help", "--version", "KESTRUNE_HOME", "KESTRUNE_COMPANY_URL",
                           "KESTRUNE_DESKTOP_PORTABLE_ZIP", "KESTRUNE_DEVTOOLS_PORT",
                           "KESTRUNE_LOG_WEB_ENGINE", "logs/kestrune.log"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  EXPECT_TRUE(err.empty());

  std::string out = capture(parseCommandLine({"--frobnicate"}), status, err);
  // Mistakes end with status 2 and write to the error stream only, so output piped to another
  // program stays empty.
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err,
            "kestrune: unknown option --frobnicate\nTry 'kestrune --help' for more information.\n");

  EXPECT_EQ(capture(parseCommandLine({}), status, err), "");
  EXPECT_EQ(status, -1) << "running the desktop is not answered here";
}
