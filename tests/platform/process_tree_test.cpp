// Ending whole process trees, and reaping what the desktop adopts without
// taking the exit status of children that other code waits for.
#include "platform/process_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "test_support/eventually.h"
#include "test_support/proc_stat.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::procStat;

// Runs a shell command as a plain child in our own process group, as Qt or
// the browser engine would start one; its standard output is returned
// through a pipe.
struct Shell {
  pid_t pid = -1;
  int out = -1;
  explicit Shell(const std::string& script) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argv = {"/bin/sh", "-c", script};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Shell() { ::close(out); }
  int readInt() {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text += c;
    return text.empty() ? -1 : std::stoi(text);
  }
};

class ProcessTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeChildSubreaper(); }
};

TEST_F(ProcessTree, AdoptedOrphansAreReaped) {
  // The shell leaves a process in a session of its own and exits: that
  // process is handed to us.
  Shell sh("setsid sleep 60 & echo $!; exit 3");
  int orphan = sh.readInt();
  ASSERT_GT(orphan, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(sh.pid, &status, 0), sh.pid);
  ASSERT_TRUE(eventually([&] {
    auto st = procStat(orphan);
    return st && st->ppid == ::getpid() && st->pgrp == orphan;  // adopted, in its own session
  }));
  ::kill(orphan, SIGKILL);
  // Reaped by the background reaper, or by a pass of our own.
  EXPECT_TRUE(eventually([&] {
    reapAdoptedChildren();
    return !procStat(orphan);
  })) << "the adopted child stays a zombie";
}

TEST_F(ProcessTree, ChildrenOthersWaitForKeepTheirExitStatus) {
  // A plain child in our process group, as Qt starts them: the reaper must
  // leave it to whoever started it, even as a zombie.
  Shell plain("exit 4");
  ASSERT_TRUE(eventually([&] {
    auto st = procStat(plain.pid);
    return st && st->state == 'Z';
  }));
  reapAdoptedChildren();
  int status = 0;
  ASSERT_EQ(::waitpid(plain.pid, &status, 0), plain.pid);
  EXPECT_EQ(WEXITSTATUS(status), 4);

  // A child of our own that leads its own group: claimed, so also left alone.
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "exit 5"};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().message();
  (*child)->awaitExit();
  EXPECT_EQ(procStat((*child)->pid())->pgrp, (*child)->pid());
  reapAdoptedChildren();
  EXPECT_EQ((*child)->wait(), 5);
}

TEST_F(ProcessTree, KillTreeEndsDescendantsThatLeftTheGroup) {
  kestrune::test::TempDir tmp;
  std::string pids = (tmp.path() / "pids").string();
  // Three descendants: one in the group, one in a session of its own, one
  // daemonised (its parent exits at once, so it is handed to the child,
  // which keeps its orphans).
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "sleep 60 & echo $! >> " + pids + "; setsid sh -c 'echo $$ >> " + pids +
                           "; exec sleep 60' & setsid -f sh -c 'echo $$ >> " + pids +
                           "; exec sleep 60'; exec sleep 60"};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().message();
  std::vector<int> descendants;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pids);
    descendants.clear();
    for (int p; in >> p;) descendants.push_back(p);
    return descendants.size() == 3;
  }));
  for (int p : descendants) ASSERT_TRUE(procStat(p)) << p;

  (*child)->killTree();
  EXPECT_EQ((*child)->wait(), -1);
  for (int p : descendants) {
    EXPECT_TRUE(eventually([&] {
      reapAdoptedChildren();
      return !procStat(p);
    })) << "descendant "
        << p << " survived";
  }
}

TEST_F(ProcessTree, KillProcessTreeEndsAChildInANewSession) {
  // A group leader whose child starts a session of its own.
  Shell sh(
      "exec setsid sh -c 'echo $$; setsid sh -c \"echo \\$\\$; exec sleep 60\" & exec sleep 60'");
  int leader = sh.readInt();
  int escaped = sh.readInt();
  ASSERT_EQ(leader, sh.pid);
  ASSERT_GT(escaped, 0);
  ASSERT_NE(procStat(escaped)->pgrp, leader);
  killProcessTree(leader);
  EXPECT_FALSE(procStat(leader));
  EXPECT_TRUE(eventually([&] {
    reapAdoptedChildren();
    return !procStat(escaped);
  }));
}

}  // namespace
}  // namespace kestrune::platform
