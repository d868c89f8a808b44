// Waits for a condition that another thread or process brings about: polls
// it until it holds or the limit has passed, and reads it once more at the
// end. The limit is never reached in a passing run; it only bounds a failing
// one.
#pragma once

#include <chrono>
#include <thread>

namespace kestrune::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kestrune::test
