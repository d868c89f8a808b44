// A writer killed at any moment must leave every call id answerable: a
// readable receipt or a clean "not_found", and a repeat of the identical call
// returns the stored outcome instead of a conflict.
//
// The loop runs for KESTRUNE_JOURNAL_CRASH_SECONDS (3 by default, so CI stays
// quick); set it higher to hunt by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "files/journal.h"
#include "fixture.h"

namespace kestrune::files::test {
namespace {

class JournalCrash : public FilesFixture {
 protected:
  Frame writeFrame(long i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032lx", i);
    Frame f = frame("local_write_file",
                    {{"path", "out-" + std::to_string(i) + ".txt"}, {"content", "payload"}}, id);
    f.ExpiresAt = expiry_;  // the same frame in every process
    return f;
  }

  // The writer: announces each call id on the pipe before it starts the call.
  [[noreturn]] void writer(int announce, long first) {
    for (long i = first;; ++i) {
      if (::write(announce, &i, sizeof i) != sizeof i) _exit(2);
      files_->Execute(Context::background(), writeFrame(i));
    }
  }

  std::int64_t expiry_ = nowSeconds() + 3600;
};

double crashSeconds() {
  const char* env = std::getenv("KESTRUNE_JOURNAL_CRASH_SECONDS");
  double s = env ? std::atof(env) : 0;
  return s > 0 ? s : 3.0;
}

TEST_F(JournalCrash, KilledWritersLeaveEveryCallAnswerable) {
  std::mt19937 rng(std::random_device{}());
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(crashSeconds());
  long next = 0;
  int kills = 0;
  while (std::chrono::steady_clock::now() < until) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(fds[1], next);
    }
    ::close(fds[1]);
    // Let it get into its stride, then kill it at a random moment.
    long seen = -1;
    long wanted = std::uniform_int_distribution<long>(1, 3)(rng);
    for (long n = 0; n < wanted && ::read(fds[0], &seen, sizeof seen) == sizeof seen; ++n) {
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    ++kills;
    long last = seen;
    while (::read(fds[0], &seen, sizeof seen) == sizeof seen) last = seen;
    ::close(fds[0]);

    for (long i = next; i <= last; ++i) {
      Frame w = writeFrame(i);
      auto looked = files_->Execute(Context::background(),
                                    frame("local_operation_status", {{"operation_id", w.CallID}}));
      if (looked.Kind == "local_operation") {
        ASSERT_EQ(looked.Status, "not_found") << w.CallID;
      } else {
        ASSERT_EQ(looked.OperationID, w.CallID) << "call " << w.CallID << " after kill " << kills
                                                << ": " << toJson(fileResultToJson(looked));
      }
      // The identical call again is answered, never refused as a conflict.
      auto again = files_->Execute(Context::background(), w);
      ASSERT_NE(again.Error, "operation_id_conflict") << w.CallID << " after kill " << kills;
      ASSERT_EQ(again.OperationID, w.CallID);
    }
    next = last + 1;
  }
  EXPECT_GT(kills, 3);
  RecordProperty("kills", kills);
  RecordProperty("calls", static_cast<int>(next));
}

}  // namespace
}  // namespace kestrune::files::test
