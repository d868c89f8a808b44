// Kernel confinement of a child: what a confined shell may still do beneath
// the paths of its rules and what it may not do anywhere else. On Windows the
// facility says honestly that it is not there.
#include "platform/confinement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "run_program.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which differs from the text the test expects and so
// still fails it.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32

// Even an empty rule list must fail to prepare, so a caller cannot take "no rules" for a working
// confinement.
TEST(Confinement, IsReportedAsNotAvailable) {
  auto support = confinementSupport();
  EXPECT_FALSE(support.available);
  EXPECT_FALSE(support.reason.empty());
  EXPECT_FALSE(Confinement::prepare({}));
}

#else

// Runs a shell script under the ruleset; its standard output.
std::string runConfined(const std::shared_ptr<const Confinement>& ruleset,
                        const std::string& script) {
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  // This is the child's whole environment: a fixed search path for the tools the script calls, and
  // nothing from the test's own.
  launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  launch.confinement = ruleset;
  auto child = ChildProcess::start(launch);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  auto& p = **child;
  p.closeStdin();
  // Standard error is drained on a second thread. Otherwise a child that filled that pipe would
  // block while this side still waits for its output.
  std::thread errors([&] { test::drain([&](char* b, size_t n) { return p.readStderr(b, n); }); });
  std::string out = test::drain([&](char* b, size_t n) { return p.readStdout(b, n); });
  errors.join();
  p.wait();
  return out;
}

// What the shell and its tools need to run at all. The last field is false, so a path missing on
// this system, such as /lib64, is skipped. /dev/null must be writable because the script sends
// each attempt's output there; without that rule every attempt would report "no".
std::vector<ConfinementRule> systemRules() {
  std::vector<ConfinementRule> rules;
  for (const char* p : {"/usr", "/bin", "/lib", "/lib64", "/etc"})
    rules.push_back({p, ConfinedAccess::ReadExecute, false});
  rules.push_back({"/dev/null", ConfinedAccess::ReadWrite, false});
  return rules;
}

TEST(Confinement, AConfinedChildReachesOnlyWhatTheRulesGrantInTheWayTheyGrantIt) {
  auto support = confinementSupport();
  if (!support.available) GTEST_SKIP() << support.reason;
  test::TempDir dir;
  // rw and ro each get a rule below, while out gets none and shows what happens to a path no rule
  // names.
  fs::path rw = dir.path() / "rw", ro = dir.path() / "ro", out = dir.path() / "out";
  for (auto& d : {rw, ro, out}) fs::create_directories(d);
  for (auto& d : {rw, ro, out}) std::ofstream(d / "file") << "text\n";
  // A program with its execute permission set, so that a refusal to run it comes from the ruleset
  // and not from the file's mode.
  fs::copy_file("/bin/true", rw / "true");
  fs::permissions(rw / "true", fs::perms::owner_all);

  auto rules = systemRules();
  rules.push_back({rw, ConfinedAccess::ReadWrite});
  rules.push_back({ro, ConfinedAccess::ReadExecute});
  auto ruleset = Confinement::prepare(rules);
  ASSERT_TRUE(ruleset) << ruleset.error().message();
  EXPECT_EQ((*ruleset)->abi(), support.abi);

  // One line per attempt: its name and whether it worked.
  const std::string script =
      "try() { name=$1; shift; if \"$@\" >/dev/null 2>&1; then echo \"$name ok\"; else echo "
      "\"$name no\"; fi; }\n"
      "R=" +
      rw.string() + "; O=" + ro.string() + "; X=" + out.string() +
      "\n"
      "try rw.read cat $R/file\n"
      "try rw.list ls $R\n"
      "try rw.write sh -c \"echo more >> $R/file\"\n"
      "try rw.truncate sh -c \": > $R/file\"\n"
      "try rw.create touch $R/new\n"
      "try rw.mkdir mkdir $R/sub\n"
      "try rw.rename mv $R/new $R/sub/moved\n"
      "try rw.remove rm $R/sub/moved\n"
      "try rw.execute $R/true\n"
      "try ro.read cat $O/file\n"
      "try ro.list ls $O\n"
      "try ro.write sh -c \"echo more >> $O/file\"\n"
      "try ro.truncate sh -c \": > $O/file\"\n"
      "try ro.create touch $O/new\n"
      "try ro.remove rm $O/file\n"
      "try ro.moveout mv $O/file $R/taken\n"
      "try out.read cat $X/file\n"
      "try out.list ls $X\n"
      "try out.create touch $X/new\n"
      "try tmp.list ls /tmp\n";
  // The attempts build on each other: rw.rename moves the file rw.create made into the directory
  // rw.mkdir made, and rw.remove deletes it there. The whole text is compared, so a missing or
  // reordered line fails too.
  std::string got = runConfined(*ruleset, script);
  // ReadWrite does not include execution, hence "rw.execute no". Moving a file out of ro fails
  // although rw is writable, because it would also remove the file from ro.
  const char* expected =
      "rw.read ok\nrw.list ok\nrw.write ok\nrw.truncate ok\nrw.create ok\nrw.mkdir ok\n"
      "rw.rename ok\nrw.remove ok\nrw.execute no\n"
      "ro.read ok\nro.list ok\nro.write no\nro.truncate no\nro.create no\nro.remove no\n"
      "ro.moveout no\n"
      "out.read no\nout.list no\nout.create no\ntmp.list no\n";
  EXPECT_EQ(got, expected);
  // Checked from the unconfined test process, so the result does not rest on the exit codes the
  // tools reported.
  EXPECT_EQ(readText(ro / "file"), "text\n");
  EXPECT_FALSE(fs::exists(out / "new"));
}

TEST(Confinement, AMissingRequiredPathFailsAndAMissingOptionalOneIsSkipped) {
  if (!confinementSupport().available) GTEST_SKIP() << confinementSupport().reason;
  test::TempDir dir;
  // Two calls that differ only in the last field: with false the absent path is skipped and
  // preparing succeeds, with true it fails and the message names the path.
  EXPECT_TRUE(Confinement::prepare({{dir.path() / "absent", ConfinedAccess::ReadWrite, false}}));
  auto missing = Confinement::prepare({{dir.path() / "absent", ConfinedAccess::ReadWrite, true}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent"), std::string::npos);
}

TEST(Confinement, TheSimulatedKernelWithoutLandlockOffersNothing) {
  // Both answers are collected while the simulation is on, and it is switched off before they are
  // checked, so that later tests in this process see the real kernel again.
  simulateConfinementUnavailable(true);
  auto support = confinementSupport();
  auto prepared = Confinement::prepare({});
  simulateConfinementUnavailable(false);
  EXPECT_FALSE(support.available);
  EXPECT_FALSE(support.reason.empty());
  EXPECT_FALSE(prepared);
}

#endif

}  // namespace
}  // namespace kestrune::platform
