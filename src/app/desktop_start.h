// What the process entry settles before the desktop starts: the command
// line, whether this process is the data directory's desktop or hands over
// to the one already running there, and the log file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "platform/single_instance.h"
#include "shell/shell.h"

namespace kestrune::app {

// The request a later start sends: show the main window as a tray click does.
inline constexpr std::string_view kShowRequest = "show";

struct InstanceDecision {
  // This process is the data directory's desktop: keep the lock while it runs.
  std::unique_ptr<platform::InstanceLock> lock;
  // Otherwise the process's exit status: 0 after handing over, 1 when
  // neither the lock nor the running desktop could be had.
  int exitStatus = 0;
};

InstanceDecision settleDesktopInstance(const std::filesystem::path& dataDir);

// The log file of a data directory.
std::filesystem::path desktopLogPath(const std::filesystem::path& dataDir);

// Starts the log file and writes the first line of the story: version,
// revision, data directory and platform. A log file that cannot be opened is
// reported on standard error; the desktop runs without it.
void startDesktopLog(const std::filesystem::path& dataDir);

struct DesktopStart {
  CommandLine commandLine;
  // Held until the process ends; later starts' requests are served through it.
  std::unique_ptr<platform::InstanceLock> instance;
  // Where the organisation's policy is read; empty: the installed program's
  // fixed place.
  std::string policyLocation;
};

// The process entry's desktop: runDesktop (app.h) with what was settled.
int runDesktop(shell::ApplicationFactory makeApplication, DesktopStart start);

}  // namespace kestrune::app
