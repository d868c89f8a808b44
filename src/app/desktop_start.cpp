#include "app/desktop_start.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "app/build_info.h"
#include "base/log.h"

namespace kestrune::app {

namespace {

// Long enough for a desktop that took its lock a moment ago to start
// listening; short enough for the second start to end within a second.
constexpr std::chrono::milliseconds kHandOverWait{800};

// The log file belongs to the running desktop; what this process says goes
// to standard error only.
void say(const std::string& text) {
  std::string line = "kestrune: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

InstanceDecision settleDesktopInstance(const std::filesystem::path& dataDir) {
  // Twice: the running desktop may end between our look at its lock and our
  // call, and then its lock is ours to take.
  std::string lastError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto claim = platform::claimInstance(dataDir);
    if (!claim) {
      say("cannot use the data directory " + dataDir.string() + ": " + claim.error().message());
      return {nullptr, 1};
    }
    if (claim->lock) return {std::move(claim->lock), 0};
    auto asked = platform::askRunningInstance(dataDir, kShowRequest, kHandOverWait);
    if (asked) {
      say(std::string("already running for ") + dataDir.string() +
          (*asked ? "; its window was brought forward"
                  : "; asked it to show its window (it is still starting)"));
      return {nullptr, 0};
    }
    lastError = asked.error().message();
  }
  say("another desktop holds the data directory " + dataDir.string() +
      " but cannot be reached: " + lastError);
  return {nullptr, 1};
}

std::filesystem::path desktopLogPath(const std::filesystem::path& dataDir) {
  return dataDir / "logs" / "kestrune.log";
}

void startDesktopLog(const std::filesystem::path& dataDir) {
  if (auto started = startLogFile(desktopLogPath(dataDir)); !started)
    logError("log file", started.error());
  logLine(std::string(productName()) + " " + std::string(productVersion()) + " (revision " +
          std::string(sourceRevision()) + ") starting; data directory " + dataDir.string() +
          "; platform " + platformDescription());
}

}  // namespace kestrune::app
