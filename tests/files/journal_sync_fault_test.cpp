// A receipt counts as saved only when its directory entry reached stable
// storage. This executable replaces fsync() so that flushing a directory can
// be made to fail; it is kept apart so no other test runs with the stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "files/journal.h"
#include "fixture.h"

namespace {

// Directory flushes that still succeed before every later one fails; -1: none fails.
std::atomic<int> directorySyncsLeft{-1};

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    int left = directorySyncsLeft.load();
    if (left == 0) {
      errno = EIO;
      return -1;
    }
    if (left > 0) directorySyncsLeft.store(left - 1);
  }
  return real(fd);
}

namespace kestrune::files::test {
namespace {

class JournalSyncFault : public FilesFixture {
 protected:
  void TearDown() override { directorySyncsLeft.store(-1); }
};

TEST_F(JournalSyncFault, SaveReceiptReportsAFailedDirectoryFlush) {
  Operation op;
  op.DeviceID = "d";
  op.Result = failure("x");
  for (bool exclusive : {true, false}) {
    directorySyncsLeft.store(0);
    auto path = tmp_.path() / (exclusive ? "reserved.json" : "replaced.json");
    auto saved = saveReceipt(path, exclusive, op);
    ASSERT_FALSE(saved) << "exclusive=" << exclusive;
    EXPECT_NE(saved.error().message().find("sync receipt directory"), std::string::npos)
        << saved.error().message();
  }
}

TEST_F(JournalSyncFault, WriteNeverClaimsAnUnflushedReceipt) {
  struct Case {
    int syncsBeforeFailure;
    const char* status;
    const char* error;
    bool outputWritten;
  } cases[] = {
      // The reservation itself is not durable: nothing is written.
      {0, "uncertain", "", false},
      // The reservation is, the final receipt is not.
      {1, "uncertain", "receipt_not_saved_check_output", true},
      {-1, "completed", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "out" + std::to_string(n++) + ".txt";
    auto f = frame("local_write_file", {{"path", name}, {"content", "data"}});
    directorySyncsLeft.store(c.syncsBeforeFailure);
    auto r = files_->Execute(Context::background(), f);
    directorySyncsLeft.store(-1);
    EXPECT_EQ(r.Kind, "local_file") << name;
    EXPECT_EQ(r.Status, c.status) << name;
    EXPECT_EQ(r.Error, c.error) << name;
    EXPECT_EQ(r.OperationID, f.CallID);
    EXPECT_EQ(fs::exists(granted() / name), c.outputWritten) << name;
  }
}

}  // namespace
}  // namespace kestrune::files::test
