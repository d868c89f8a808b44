/*
 * Keeps a token bucket per key: take() refills the bucket for the time passed, then spends one
 * token or refuses, all under one lock.
 */
#include "base/burst_limit.h"

#include <algorithm>
#include <utility>

namespace kestrune {

BurstLimit::Verdict BurstLimit::take(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(key);
  Bucket& bucket = it->second;
  if (fresh) {
    bucket.tokens = burst_;
    bucket.last = now;
  }
  if (now > bucket.last) {
    double refilled =
        std::chrono::duration<double>(now - bucket.last) / std::chrono::duration<double>(refill_);
    bucket.tokens = std::min<double>(burst_, bucket.tokens + refilled);
    bucket.last = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    bucket.dropping = false;
    return Verdict::open;
  }
  // The first refusal after an open yields dropLogged; later ones find the flag set.
  return std::exchange(bucket.dropping, true) ? Verdict::drop : Verdict::dropLogged;
}

}  // namespace kestrune
