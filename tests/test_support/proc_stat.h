// What /proc says of a process, read so that a process which ends between
// the open and the read (the kernel then answers ESRCH) reads as gone rather
// than throwing out of the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>

namespace kestrune::test {

// The whole of a /proc file; empty when it cannot be opened or read.
inline std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();  // a partial read is no answer
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcStat {
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
};

// The fields after the command name, which may itself hold ")" and spaces.
inline std::optional<ProcStat> procStat(int pid) {
  std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat st;
  std::istringstream fields(text.substr(close + 1));
  fields >> st.state >> st.ppid >> st.pgrp;
  return st;
}

// Whether the process still runs: not gone, not a zombie nobody reaped yet.
inline bool processRunning(int pid) {
  auto st = procStat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

}  // namespace kestrune::test
