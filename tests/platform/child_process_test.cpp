// The child process with pipes on its standard streams, and the end of its
// whole tree, through the probe program on either system.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_tree.h"
#include "run_program.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using test::drain;

const fs::path kProbe = test::probeProgram();

struct Outcome {
  int status = -2;
  std::string out, err;
};

// Runs the probe to its end, feeding input and collecting both streams.
Outcome run(ChildLaunch launch, const std::string& input = {}) {
  Outcome o;
  auto child = ChildProcess::start(launch);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return o;
  auto& p = **child;
  std::thread errors([&] { o.err = drain([&](char* b, size_t n) { return p.readStderr(b, n); }); });
  std::thread writer([&] {
    if (!input.empty()) {
      EXPECT_TRUE(p.writeStdin(input));
    }
    p.closeStdin();
  });
  o.out = drain([&](char* b, size_t n) { return p.readStdout(b, n); });
  writer.join();
  errors.join();
  o.status = p.wait();
  return o;
}

ChildLaunch probe(std::vector<std::string> args) {
  ChildLaunch launch;
  launch.program = kProbe;
  launch.args = std::move(args);
  launch.env = test::currentEnvironment();
  return launch;
}

TEST(ChildProcess, PipesCarryInputOutputAndErrorsApartAndTheExitCodeComesBack) {
  // More than a pipe buffer holds, so the writer and the reader must overlap.
  std::string input;
  for (int i = 0; input.size() < 300 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  auto o = run(probe({"echo", "7"}), input);
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_TRUE(o.out == input);
  EXPECT_EQ(o.err, "to stderr");
}

TEST(ChildProcess, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "quote\"inside",
      "trailing backslash\\",
      "back\\\\slashes\\\\",
      "\\\"both\\\"",
      "tab\there",
      "semi;colon&amp|pipe",
      "%PATH% $HOME",
  };
  std::vector<std::string> launchArgs = {"args"};
  launchArgs.insert(launchArgs.end(), args.begin(), args.end());
  auto o = run(probe(launchArgs));
  ASSERT_EQ(o.status, 0) << o.err;
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(o.out, expected);
}

TEST(ChildProcess, EnvironmentIsExactlyTheOneGiven) {
  test::ScopedEnv inherited("KESTRUNE_PROBE_INHERITED", "from the parent");
  auto launch = probe({"env", "KESTRUNE_PROBE_GIVEN"});
  launch.env.push_back("KESTRUNE_PROBE_GIVEN=given value");
  EXPECT_EQ(run(launch).out, "given value");

  // Left out of the list: not seen, even though this process has it.
  auto without = probe({"env", "KESTRUNE_PROBE_INHERITED"});
  std::erase_if(without.env,
                [](const std::string& e) { return e.starts_with("KESTRUNE_PROBE_INHERITED="); });
  EXPECT_EQ(run(without).out, "<unset>");
}

TEST(ChildProcess, StartsInTheWorkingDirectory) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "work dir");
  auto launch = probe({"cwd"});
  launch.workDir = dir.path() / "work dir";
  auto o = run(launch);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::equivalent(fs::path(o.out), dir.path() / "work dir")) << o.out;
}

TEST(ChildProcess, AMissingProgramFailsToStart) {
  test::TempDir dir;
  ChildLaunch launch;
  launch.program = dir.path() / "no such program";
  auto child = ChildProcess::start(launch);
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().message().empty());
}

TEST(ChildProcess, WritingAfterClosingInputFails) {
  auto child = ChildProcess::start(probe({"echo", "0"}));
  ASSERT_TRUE(child) << child.error().message();
  (*child)->closeStdin();
  (*child)->closeStdin();  // idempotent
  EXPECT_FALSE((*child)->writeStdin("late"));
  EXPECT_EQ(drain([&](char* b, size_t n) { return (*child)->readStdout(b, n); }), "");
  EXPECT_EQ((*child)->wait(), 0);
}

// Reads the process ids the probes of a tree wrote, once all of them have.
std::vector<int> awaitTree(const fs::path& file, size_t count) {
  std::vector<int> pids;
  test::eventually([&] {
    std::ifstream in(file);
    pids.clear();
    for (int p; in >> p;) pids.push_back(p);
    return pids.size() == count;
  });
  return pids;
}

// Waits for every process of the tree to be gone; the survivors are ended
// here so that a failing test leaves nothing running.
void expectTreeGone(const std::vector<int>& tree) {
  for (int p : tree) {
    bool gone = test::eventually([&] {
      reapAdoptedChildren();
      return !test::processRuns(p);
    });
    EXPECT_TRUE(gone) << "process " << p << " of the tree survived";
    if (!gone) test::terminate(p);
  }
}

TEST(ChildProcess, KillTreeEndsTheChildAndEveryProcessBelowIt) {
  test::TempDir dir;
  fs::path pids = dir.path() / "pids";
  auto child = ChildProcess::start(probe({"tree", pids.string(), "2"}));
  ASSERT_TRUE(child) << child.error().message();
  auto tree = awaitTree(pids, 3);
  ASSERT_EQ(tree.size(), 3u);
  for (int p : tree) ASSERT_TRUE(test::processRuns(p)) << p;

  (*child)->killTree();
  (*child)->awaitExit();
  expectTreeGone(tree);
  // Ended from outside: never the exit code of a normal end.
  EXPECT_NE((*child)->wait(), 0);
  // The tree is gone, so nothing holds the pipes open any more.
  EXPECT_EQ(drain([&](char* b, size_t n) { return (*child)->readStdout(b, n); }), "");
}

#ifndef _WIN32
// A child that ends by itself after starting a process in a session of its
// own: with the holder, that process ends too, the child's exit code comes
// back and pid() names the child itself.
TEST(ChildProcess, WhatAChildLeftBehindEndsWithItWhenAsked) {
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "setsid sleep 60 & echo $$ $!; exit 5"};
  launch.env = test::currentEnvironment();
  launch.endTreeWithChild = true;
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().message();
  (*child)->closeStdin();
  // The sleeper holds the output too: it ends only when the sleeper does.
  std::string out = drain([&](char* b, size_t n) { return (*child)->readStdout(b, n); });
  int shell = 0, sleeper = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &shell, &sleeper), 2) << out;
  EXPECT_EQ((*child)->pid(), shell);
  EXPECT_EQ((*child)->wait(), 5);
  expectTreeGone({sleeper});
}

// Below the holder, a program that cannot start fails the start with the
// system's reason, as it does without the holder.
TEST(ChildProcess, AMissingProgramBelowTheHolderFailsToStart) {
  test::TempDir dir;
  ChildLaunch launch;
  launch.program = dir.path() / "no such program";
  launch.endTreeWithChild = true;
  auto child = ChildProcess::start(launch);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("No such file or directory"), std::string::npos)
      << child.error().message();
}
#endif

TEST(ChildProcess, KillProcessTreeByIdEndsTheWholeTree) {
  if (test::underWine())
    GTEST_SKIP() << "Wine's taskkill has no /T option (it prints its usage and ends nothing), "
                    "and killProcessTree is taskkill /F /T on Windows";
  test::TempDir dir;
  fs::path pids = dir.path() / "pids";
  auto child = ChildProcess::start(probe({"tree", pids.string(), "1"}));
  ASSERT_TRUE(child) << child.error().message();
  auto tree = awaitTree(pids, 2);
  ASSERT_EQ(tree.size(), 2u);

  std::thread waiter([&] { (*child)->wait(); });
  killProcessTree((*child)->pid());
  expectTreeGone(tree);
  waiter.join();
}

TEST(ChildProcess, AbandonedOutputReadsAsEnded) {
  // The child keeps its output open and never writes: an abandoned stream
  // must end the read instead of waiting for it.
  test::TempDir dir;
  auto child = ChildProcess::start(probe({"tree", (dir.path() / "pids").string(), "0"}));
  ASSERT_TRUE(child) << child.error().message();
  (*child)->abandonStdout();
  (*child)->abandonStderr();
  char buf[16];
  auto out = (*child)->readStdout(buf, sizeof buf);
  auto err = (*child)->readStderr(buf, sizeof buf);
  EXPECT_TRUE(out && *out == 0);
  EXPECT_TRUE(err && *err == 0);
  (*child)->killTree();
  (*child)->awaitExit();
  expectTreeGone({(*child)->pid()});
  (*child)->wait();
}

}  // namespace
}  // namespace kestrune::platform
