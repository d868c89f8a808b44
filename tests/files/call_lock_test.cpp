// A file call that is slow (a slow disk, a large document) holds up only the
// calls after it: the grants, their changes and the receipt list answer at
// once, and calls still run one after another.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "test_support/sanitizer.h"

namespace kestrune::files::test {
namespace {

using namespace std::chrono_literals;

// Holds every call at the hook until released; counts the calls inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0;

  void enter() {
    std::unique_lock lock(mu);
    ++inside;
    most = std::max(most, inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  bool waitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

class CallLock : public FilesFixture {};

TEST_F(CallLock, GrantsResultsAndGrantChangesDoNotWaitForARunningCall) {
  writeBytes(granted() / "note.txt", "hello");
  ASSERT_EQ(writeFile("before.txt", "kept").Status, "completed");
  Gate gate;
  files_->setCallHook([&](const Frame&) { gate.enter(); });
  auto running = std::async(std::launch::async, [&] { return readFile("note.txt"); });
  ASSERT_TRUE(gate.waitInside(1));

  fs::create_directories(tmp_.path() / "other");
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"Grants", [&] { EXPECT_EQ(files_->Grants().size(), 1u); }},
      {"Results", [&] { EXPECT_EQ(files_->Results(kDevice, kOwner).size(), 1u); }},
      {"Add",
       [&] {
         auto added = files_->Add(tmp_.path() / "other", false, true);
         ASSERT_TRUE(added);
         files_->Revoke(added->ID);
       }},
      {"ResultPath", [&] { (void)files_->ResultPath(kDevice, kOwner, "0123"); }},
  };
  for (const auto& [name, fn] : cases)
    EXPECT_LT(timed(fn), 100ms * kestrune::test::kSlowdown) << name;
  // The revocation of the running call's own grant does not wait either, and
  // the call finishes with the directory it started with.
  EXPECT_LT(timed([&] { files_->Revoke(grant_.ID); }), 100ms * kestrune::test::kSlowdown);
  EXPECT_TRUE(files_->Grants().empty());
  gate.release();
  auto result = running.get();
  EXPECT_EQ(result.Status, "completed");
  EXPECT_EQ(result.Text, "hello");
  // The next call sees the revocation.
  EXPECT_EQ(readFile("note.txt").Error, "directory_permission_or_k9r_consent_required");
}

TEST_F(CallLock, CallsStillRunOneAfterAnother) {
  Gate gate;
  files_->setCallHook([&](const Frame&) { gate.enter(); });
  std::vector<std::future<FileResult>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return writeFile("out-" + std::to_string(i) + ".txt", "x");
    }));
  ASSERT_TRUE(gate.waitInside(1));
  std::this_thread::sleep_for(200ms);  // time for a second call to get in, were it able to
  gate.release();
  for (auto& c : calls) EXPECT_EQ(c.get().Status, "completed");
  EXPECT_EQ(gate.most, 1);
}

TEST_F(CallLock, ACallCancelledWhileWaitingItsTurnDoesNotRun) {
  Gate gate;
  files_->setCallHook([&](const Frame&) { gate.enter(); });
  auto first = std::async(std::launch::async, [&] { return readFile("missing.txt"); });
  ASSERT_TRUE(gate.waitInside(1));
  Context ctx = Context::background().withCancel();
  auto second = std::async(std::launch::async, [&] {
    return files_->Execute(ctx,
                           frame("local_write_file", {{"path", "late.txt"}, {"content", "x"}}));
  });
  ctx.cancel();
  gate.release();
  first.get();
  EXPECT_EQ(second.get().Error, "cancelled_before_execution");
  EXPECT_FALSE(fs::exists(granted() / "late.txt"));
}

}  // namespace
}  // namespace kestrune::files::test
