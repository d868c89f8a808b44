// How much slower this build runs than a plain one: bounds that tests put on
// "answers at once" (while something else is held indefinitely) stretch by
// it, so that a sanitizer's instrumentation does not read as a wait.
#pragma once

namespace kestrune::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace kestrune::test
