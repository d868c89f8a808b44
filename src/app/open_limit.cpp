/*
 * Meters opens with one token bucket per window: elapsed time refills it up to kBurst, and each
 * permitted open takes one token.
 */
#include "app/open_limit.h"

#include <algorithm>
#include <utility>

namespace kestrune::app {

OpenLimit::Verdict OpenLimit::take(const std::string& window, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(window);
  Bucket& bucket = it->second;
  if (fresh) bucket.last = now;
  if (now > bucket.last) {
    double refilled =
        std::chrono::duration<double>(now - bucket.last) / std::chrono::duration<double>(kRefill);
    bucket.tokens = std::min<double>(kBurst, bucket.tokens + refilled);
    bucket.last = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    bucket.dropping = false;
    return Verdict::open;
  }
  // The first refusal after an open returns dropLogged, the following ones drop, until another
  // open succeeds.
  return std::exchange(bucket.dropping, true) ? Verdict::drop : Verdict::dropLogged;
}

}  // namespace kestrune::app
