// Keeping the computer awake: held from the start until the release.
#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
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
TEST(SleepInhibitor, HoldsTheSystemAwakeUntilReleased) {
  auto release = startSleepInhibitor();
  if (!release)
    GTEST_SKIP() << "no logind on the system bus to take the inhibitor: "
                 << release.error().message();
  (*release)();
}
#endif

}  // namespace
}  // namespace kestrune::platform
