// Keeping the computer awake: held from the start until the release.
#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "private_bus.h"
#include "test_support/temp_dir.h"
#endif

#include "support.h"

namespace kestrune::platform {
namespace {

#ifdef _WIN32
// The calling thread's execution state; reading it means setting it, so the
// state read is put back at once.
EXECUTION_STATE currentState() {
  EXECUTION_STATE state = SetThreadExecutionState(ES_CONTINUOUS);
  SetThreadExecutionState(state);
  return state;
}

TEST(SleepInhibitor, HoldsTheSystemAndDisplayAwakeUntilReleased) {
  auto release = startSleepInhibitor();
  ASSERT_TRUE(release) << release.error().message();
  EXECUTION_STATE held = currentState();
  if (held == 0 && test::underWine())
    GTEST_SKIP() << "Wine's SetThreadExecutionState keeps no state to read back";
  EXPECT_EQ(held & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED),
            ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  (*release)();
  EXPECT_EQ(currentState() & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED), 0u);
}
#else
// A stand-in for logind on a private system bus: Inhibit hands out one end of
// a pipe and keeps the other, so the test sees when the desktop lets go.
class StandInLogind {
 public:
  StandInLogind() {
    EXPECT_GE(sd_bus_open_system(&bus_), 0);
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &StandInLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", vtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~StandInLogind() {
    stop_.store(true);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    if (kept_ >= 0) ::close(kept_);
  }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  // True while some process still holds the end that was handed out.
  bool held() {
    pollfd p{kept_, POLLIN, 0};
    return kept_ >= 0 && ::poll(&p, 1, 0) == 0;
  }

 private:
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* logind = static_cast<StandInLogind*>(self);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(logind->mu_);
      logind->request_ = std::string(what) + "|" + who + "|" + why + "|" + mode;
      logind->kept_ = fds[0];
    }
    r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);  // the reply carries a duplicate
    return r;
  }

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
  int kept_ = -1;
};

class SleepInhibitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  test::TempDir dir_;
  test::PrivateBus bus_{dir_.path(), "system"};
};

TEST_F(SleepInhibitor, HoldsTheSystemAwakeUntilReleased) {
  StandInLogind logind;
  auto release = startSleepInhibitor();
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(logind.request(), "sleep:idle|kestrune|kestrune keeps the computer awake|block");
  EXPECT_TRUE(logind.held());
  (*release)();
  EXPECT_TRUE(test::eventually([&] { return !logind.held(); }));
}

TEST_F(SleepInhibitor, WithoutLogindItFails) {
  auto release = startSleepInhibitor();
  ASSERT_FALSE(release);
  EXPECT_TRUE(release.error().message().starts_with("prevent sleep on Linux: "))
      << release.error().message();
}
#endif

}  // namespace
}  // namespace kestrune::platform
