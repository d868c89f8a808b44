// What start at login promises on every system, checked by each system's
// autostart test with paths of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/autostart.h"

namespace kestrune::test {

// Start at login belongs to one program path: with it enabled for the
// installed program, another copy (a build tree) does not count as enabled,
// and disabling for that copy leaves the installed program's entry. Disabling
// what is not there succeeds. Leaves the installed program's entry removed.
inline void expectDisablingIsPerProgram(const std::filesystem::path& installed,
                                        const std::filesystem::path& build) {
  using platform::autostartEnabled;
  using platform::disableAutostart;
  ASSERT_TRUE(platform::enableAutostart({"kestrune", installed}));
  EXPECT_FALSE(*autostartEnabled({"kestrune", build}));
  ASSERT_TRUE(disableAutostart({"kestrune", build}));
  EXPECT_TRUE(*autostartEnabled({"kestrune", installed}));
  ASSERT_TRUE(disableAutostart({"kestrune", installed}));
  ASSERT_TRUE(disableAutostart({"kestrune", installed}));
}

}  // namespace kestrune::test
