// Start cost of local task isolation: the packed substitute runtime is
// started and answers "initialize", with the Landlock ruleset (prepared in
// the desktop, applied by the child before exec, private temporary
// directory included) and without it, in alternating rounds.
//
//   runtime_isolation_bench [rounds]
//
// Prints the median and the quartiles of both, the median of the ruleset's
// preparation alone, and the line "figures <without ms> <with ms>
// <added ms> <prepare ms>" for scripts. The machine is noisy: only figures of
// one run compare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/confinement.h"
#include "runtime/platform_names.h"
#include "runtime/portable.h"
#include "runtime/process.h"
#include "runtime/task_sandbox.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  auto support = platform::confinementSupport();
  if (!support.available) {
    std::fprintf(stderr, "no Landlock on this kernel: %s\n", support.reason.c_str());
    return 1;
  }
  test::TempDir dir;
  const fs::path package = fs::path(KESTRUNE_BINARY_DIR) / "runtime-package" /
                           (std::string("kestrune-") + runtime::kPackagePlatform + ".zip");
  auto root = runtime::ensureCompanyPortable(
      runtime::PortableSetting{dir.path(), dir.path(), package.string()});
  if (!root) {
    std::fprintf(stderr, "prepare the package: %s\n", root.error().message().c_str());
    return 1;
  }
  runtime::SandboxPaths paths{dir.path() / "workspace", dir.path() / "state", dir.path() / "pyc",
                              *root};
  for (auto& d : {paths.workspace, paths.stateDir, paths.bytecodeCache}) fs::create_directories(d);
  json::object params;
  params["state_dir"] = paths.stateDir.string();
  params["workspace"] = paths.workspace.string();

  std::vector<double> plain, confined, prepare;
  auto once = [&](bool isolate) -> bool {
    auto began = Clock::now();
    std::shared_ptr<runtime::TaskSandbox> sandbox;
    auto env = runtime::environment(paths.stateDir.string(), *root,
                                    (*root / runtime::kInterpreterPath).parent_path().string(),
                                    paths.bytecodeCache.string());
    if (isolate) {
      auto made = runtime::TaskSandbox::prepare(paths);
      if (!made) {
        std::fprintf(stderr, "sandbox: %s\n", made.error().message().c_str());
        return false;
      }
      sandbox = *made;
      sandbox->adjustEnvironment(env);
      prepare.push_back(ms(Clock::now() - began));
    }
    auto process =
        runtime::Process::start(*root / runtime::kInterpreterPath, *root / runtime::kLauncherName,
                                paths.workspace, std::move(env), nullptr, std::move(sandbox));
    if (!process) return false;
    auto reply = (*process)->request(Context::background().withTimeout(std::chrono::seconds(30)),
                                     "initialize", params);
    double took = ms(Clock::now() - began);
    (*process)->close();
    (*process)->waitEnded(Context::background().withTimeout(std::chrono::seconds(10)));
    if (!reply) {
      std::fprintf(stderr, "initialize: %s\n", reply.error().message().c_str());
      return false;
    }
    (isolate ? confined : plain).push_back(took);
    return true;
  };
  // Warm the page cache and the bytecode cache first.
  if (!once(false) || !once(true)) return 1;
  plain.clear();
  confined.clear();
  prepare.clear();
  for (int i = 0; i < rounds; ++i) {
    if (!once(i % 2 == 0) || !once(i % 2 != 0)) return 1;
  }
  double p50 = quantile(plain, 0.5), c50 = quantile(confined, 0.5);
  std::printf("Landlock ABI %d, %d rounds each\n", support.abi, rounds);
  std::printf("start to initialize, unconfined: median %.2f ms (quartiles %.2f to %.2f)\n", p50,
              quantile(plain, 0.25), quantile(plain, 0.75));
  std::printf("start to initialize, confined:   median %.2f ms (quartiles %.2f to %.2f)\n", c50,
              quantile(confined, 0.25), quantile(confined, 0.75));
  std::printf("ruleset and private directory prepared in: median %.3f ms\n",
              quantile(prepare, 0.5));
  std::printf("figures %.3f %.3f %.3f %.3f\n", p50, c50, c50 - p50, quantile(prepare, 0.5));
  return 0;
}
