// How often pages may have the system open an address. Any page of any
// window may ask, and every open starts a program outside the desktop: a
// page that asks in a loop must not start it hundreds of times. A person
// clicking links never meets the bound.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kestrune::app {

class OpenLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // A burst of kBurst opens per window, then one more for every kRefill.
  static constexpr int kBurst = 5;
  static constexpr Clock::duration kRefill = std::chrono::seconds(1);

  enum class Verdict {
    open,
    drop,        // over the bound
    dropLogged,  // over the bound, the first of a run: say so once
  };

  // Takes one open for the window at now; thread-safe.
  Verdict take(const std::string& window, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = kBurst;
    Clock::time_point last;
    bool dropping = false;
  };
  std::mutex mu_;  // guards buckets_
  std::map<std::string, Bucket> buckets_;
};

}  // namespace kestrune::app
