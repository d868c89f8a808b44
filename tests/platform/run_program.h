// Runs a program to its end with the test's environment and collects what it
// printed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::test {

// Everything a child's output pipe gives until its end; read is the pipe's
// read function.
template <class Read>
std::string drain(Read read) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

struct ProgramRun {
  int status = -1;     // exit code; -1 when it could not start or was signalled
  std::string output;  // standard output, then standard error
};

// input is written to the program's standard input once it runs; before is
// called after the start and before the input is written.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input = {}, const std::function<void()>& before = {});

}  // namespace kestrune::test
