// How often pages may have the system open an address. Any page of any
// window may ask, and every open starts a program outside the desktop: a
// page that asks in a loop must not start it hundreds of times. A person
// clicking links never meets the bound.
#pragma once

#include <chrono>

#include "base/burst_limit.h"

namespace kestrune::app {

// A burst of kBurst opens per window, then one more for every kRefill.
class OpenLimit : public BurstLimit {
 public:
  static constexpr int kBurst = 5;
  static constexpr Clock::duration kRefill = std::chrono::seconds(1);
  OpenLimit() : BurstLimit(kBurst, kRefill) {}
};

}  // namespace kestrune::app
