// The other end of the platform tests: a program of our own that behaves as
// its first argument says, built for whichever system the tests run on.
//
//   (none)            prints executablePath()
//   wait              reads a line from standard input first, then prints it
//   echo CODE         copies standard input to standard output, writes
//                     "to stderr" on standard error and exits with CODE
//   args ARG...       prints each argument in brackets, one a line
//   env NAME          prints the variable's value, or "<unset>"
//   cwd               prints the current directory
//   tree FILE DEPTH   appends its process id to FILE, starts "tree FILE
//                     DEPTH-1" below itself while DEPTH > 0, then waits
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

int ownPid() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

int printExecutablePath() {
  auto path = kestrune::platform::executablePath();
  if (!path) {
    std::cerr << path.error().message() << "\n";
    return 1;
  }
  std::cout << path->string();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes in, bytes out: no newline translation on the standard streams.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) return printExecutablePath();
  if (mode == "wait") {
    std::string line;
    std::getline(std::cin, line);
    return printExecutablePath();
  }
  if (mode == "echo" && argc == 3) {
    std::cout << std::cin.rdbuf();
    std::cout.flush();
    std::cerr << "to stderr";
    return std::atoi(argv[2]);
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << "[" << argv[i] << "]\n";
    return 0;
  }
  if (mode == "env" && argc == 3) {
    std::string value = kestrune::platform::getEnv(argv[2]);
    const char* raw = std::getenv(argv[2]);
    std::cout << (raw ? value : std::string("<unset>"));
    return 0;
  }
  if (mode == "cwd") {
    std::cout << std::filesystem::current_path().string();
    return 0;
  }
  if (mode == "tree" && argc == 4) {
    int depth = std::atoi(argv[3]);
    std::unique_ptr<kestrune::platform::ChildProcess> below;
    if (depth > 0) {
      auto self = kestrune::platform::executablePath();
      if (!self) return 1;
      kestrune::platform::ChildLaunch launch;
      launch.program = *self;
      launch.args = {"tree", argv[2], std::to_string(depth - 1)};
      auto child = kestrune::platform::ChildProcess::start(launch);
      if (!child) {
        std::cerr << child.error().message() << "\n";
        return 1;
      }
      below = std::move(*child);
    }
    // The stream is a temporary: the line is written and closed here.
    std::ofstream(argv[2], std::ios::app) << ownPid() << "\n";
    // Long enough to outlive any test; the tree kill is what ends it.
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
