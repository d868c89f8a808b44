// The last bytes the runtime wrote to standard error, and what they say about
// why it ended.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune::runtime {

inline constexpr size_t kDiagnosticTailBytes = 4096;

class RuntimeDiagnostics {
 public:
  // Keeps at most the last 4096 bytes; reports the whole chunk as written.
  size_t write(std::string_view chunk);

  // The Python error class named by the last tail line that begins with one
  // of the classes we recognise followed by ":", or "runtime_exit".
  std::string category() const;

  std::string tail() const;

 private:
  mutable std::mutex mu_;
  std::string tail_;
};

// The category rule over any text; exposed for the process's exit sequence.
std::string diagnosticCategory(std::string_view text);

}  // namespace kestrune::runtime
