/*
 * Runs a child with a copy of this process's environment, draining standard error on a second
 * thread so that neither output pipe fills up unread while the other is read to its end.
 */
#include "run_program.h"

#include <thread>

#include "platform/child_process.h"

extern char** environ;

namespace kestrune::test {

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input, const std::function<void()>& before) {
  platform::ChildLaunch launch;
  launch.program = program;
  launch.args = args;
  for (char** e = environ; *e; ++e) launch.env.emplace_back(*e);
  ProgramRun run;
  auto child = platform::ChildProcess::start(launch);
  if (!child) {
    run.output = child.error().message();
    return run;
  }
  auto& process = **child;
  std::string errors;
  std::thread errorReader(
      [&] { errors = drain([&](char* b, size_t n) { return process.readStderr(b, n); }); });
  if (before) before();
  if (!input.empty()) (void)process.writeStdin(input);
  // A child that reads its input to the end would otherwise never finish.
  process.closeStdin();
  run.output = drain([&](char* b, size_t n) { return process.readStdout(b, n); });
  run.status = process.wait();
  // The thread writes errors, so it must end before they are appended.
  errorReader.join();
  run.output += errors;
  return run;
}

}  // namespace kestrune::test
