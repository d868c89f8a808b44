// A bound on how often something may happen per key: a burst, then one more
// for every refill period.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kestrune {

class BurstLimit {
 public:
  using Clock = std::chrono::steady_clock;

  BurstLimit(int burst, Clock::duration refill) : burst_(burst), refill_(refill) {}

  enum class Verdict {
    open,        // within the bound
    drop,        // over the bound
    dropLogged,  // over the bound, the first of a run: say so once
  };

  // Takes one for the key at now; thread-safe.
  Verdict take(const std::string& key, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
    bool dropping = false;
  };
  const int burst_;
  const Clock::duration refill_;
  std::mutex mu_;  // guards buckets_
  std::map<std::string, Bucket> buckets_;
};

}  // namespace kestrune
