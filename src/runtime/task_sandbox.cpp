/*
 * Decides what a confined runtime process may reach on disk and gives it a temporary directory of
 * its own. prepare() checks that confinement is available, creates that directory, turns the rule
 * list into a ruleset and hands both over in one object. The directory lives as long as that
 * object, so the last owner must hold on until the child has ended.
 */
#include "runtime/task_sandbox.h"

#include <system_error>

#include "base/file_io.h"
#include "base/random.h"
#include "platform/paths.h"

namespace kestrune::runtime {

namespace fs = std::filesystem;

std::vector<platform::ConfinementRule> sandboxRules(const SandboxPaths& paths,
                                                    const fs::path& tempDir) {
  using platform::ConfinedAccess;
  std::vector<platform::ConfinementRule> rules;
  auto add = [&](const fs::path& path, ConfinedAccess access, bool required) {
    rules.push_back({path, access, required});
  };
  add(paths.workspace, ConfinedAccess::ReadWrite, true);
  add(paths.stateDir, ConfinedAccess::ReadWrite, true);
  // An unset cache has to be skipped here, since a required rule with an empty path names no
  // place.
  if (!paths.bytecodeCache.empty()) add(paths.bytecodeCache, ConfinedAccess::ReadWrite, true);
  add(tempDir, ConfinedAccess::ReadWrite, true);
  add("/dev/shm", ConfinedAccess::ReadWrite, false);
  add(paths.runtimeRoot, ConfinedAccess::ReadExecute, true);
  for (const char* system : {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin", "/etc",
                             "/opt", "/run/systemd/resolve", "/proc", "/sys"})
    add(system, ConfinedAccess::ReadExecute, false);
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/tty"})
    add(device, ConfinedAccess::ReadWrite, false);
  for (const char* device : {"/dev/urandom", "/dev/random"})
    add(device, ConfinedAccess::ReadExecute, false);
  // The runtime starts below a holder that is the desktop's own executable
  // (it ends whatever the runtime leaves behind); that one file, not its
  // folder, may be read and run.
  if (auto self = platform::executablePath()) add(*self, ConfinedAccess::ReadExecute, false);
  return rules;
}

Result<std::shared_ptr<TaskSandbox>> TaskSandbox::prepare(const SandboxPaths& paths) {
  auto support = platform::confinementSupport();
  if (!support.available) return fail(support.reason);
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<TaskSandbox> sandbox(new TaskSandbox());
  fs::path temp = base / ("kestrune-task-" + randomHex(8));
  // A fresh name each time; an existing one is never reused.
  if (!fs::create_directory(temp, ec) || ec)
    return fail(Error(ec ? ec.message() : "exists").wrap("create " + temp.string()));
  fs::permissions(temp, fs::perms::owner_all, ec);
  // Set as soon as the directory exists: if preparing the ruleset fails below, the destructor then
  // removes it.
  sandbox->tempDir_ = temp;
  auto ruleset = platform::Confinement::prepare(sandboxRules(paths, temp));
  if (!ruleset) return fail(ruleset.error());
  sandbox->ruleset_ = *ruleset;
  return sandbox;
}

TaskSandbox::~TaskSandbox() {
  // Empty when creation failed, so a directory that already had the name is left alone.
  if (tempDir_.empty()) return;
  std::error_code ec;
  fs::remove_all(tempDir_, ec);
}

void TaskSandbox::adjustEnvironment(std::vector<std::string>& env) const {
  // Old entries go first; otherwise the list would hold two values for one name, and lookups
  // commonly take the first.
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("TMPDIR=") || entry.starts_with("TEMP=") || entry.starts_with("TMP=");
  });
  for (const char* name : {"TMPDIR=", "TEMP=", "TMP="}) env.push_back(name + tempDir_.string());
}

}  // namespace kestrune::runtime
