/*
 * Keeps a bounded tail of diagnostic output and derives an error class from it; writes and reads
 * share one mutex, while the rule itself takes no lock.
 */
#include "runtime/diagnostics.h"

namespace kestrune::runtime {

size_t RuntimeDiagnostics::write(std::string_view chunk) {
  size_t n = chunk.size();
  if (chunk.size() > kDiagnosticTailBytes) chunk = chunk.substr(chunk.size() - kDiagnosticTailBytes);
  std::lock_guard lock(mu_);
  tail_.append(chunk);
  // With 4000 bytes held and 200 added, the oldest 104 go.
  if (tail_.size() > kDiagnosticTailBytes) tail_.erase(0, tail_.size() - kDiagnosticTailBytes);
  return n;
}

std::string RuntimeDiagnostics::tail() const {
  std::lock_guard lock(mu_);
  return tail_;
}

std::string RuntimeDiagnostics::category() const {
  std::lock_guard lock(mu_);
  // The lock stays held because the rule reads tail_ through a view.
  return diagnosticCategory(tail_);
}

std::string diagnosticCategory(std::string_view text) {
  static constexpr std::string_view classes[] = {
      "ModuleNotFoundError", "ImportError", "PermissionError", "FileNotFoundError",
      "MemoryError",         "SyntaxError", "OSError"};
  std::string_view found;
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::string_view line = text.substr(lineStart);
    for (auto name : classes) {
      if (line.size() > name.size() && line.substr(0, name.size()) == name &&
          line[name.size()] == ':') {
        // Only the inner loop stops, so a later matching line replaces this one.
        found = name;
        break;
      }
    }
    size_t nl = text.find('\n', lineStart);
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  return found.empty() ? std::string("runtime_exit") : std::string(found);
}

}  // namespace kestrune::runtime
