#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kestrune {

void logLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logError(std::string_view what, const Error& error) {
  std::string line(what);
  line += ": ";
  line += error.message();
  logLine(line);
}

}  // namespace kestrune
