// The desktop's share of the way from the runtime's standard output to the
// page: the packed substitute runtime floods "chunk" events, each stamped
// with the monotonic time at which it was written; the App (reader, bounded
// queue, delivery task, script building) hands each one to the main window,
// here the in-memory framework, which notes when the script arrives.
//
//   runtime_event_delivery_bench [events]
//
// Prints events per second, p50 and p99 of write-to-window latency, and the
// time from the page's "start" to the first chunk in the window. The machine
// is noisy: compare runs made at the same time, not across days.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime_fixture.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Arrivals {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> scripts;
};

json::object startParams(const std::string& task, const std::string& text) {
  json::object o;
  o["task_id"] = task;
  o["thread_id"] = "thread-" + task;
  o["agent_id"] = "bench";
  o["text"] = text;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::RuntimeFixture f;
  f.result(f.send("status", json::object{}));  // the runtime is running

  Arrivals arrivals;
  f.h.main()->onScript = [&](const std::string& script) {
    auto now = Clock::now();
    if (!script.starts_with(test::kEventPrefix)) return;
    std::lock_guard lock(arrivals.mu);
    arrivals.scripts.emplace_back(now, script);
  };

  // Time to first chunk: a short ordinary task.
  auto sent = Clock::now();
  std::string first = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  f.send("start", startParams(first, "hello"));
  if (!f.awaitTaskEvent("chunk", first)) return 1;
  Clock::time_point firstChunk{};
  {
    std::lock_guard lock(arrivals.mu);
    for (auto& [at, script] : arrivals.scripts)
      if (script.find("\"chunk\"") != std::string::npos) {
        firstChunk = at;
        break;
      }
  }
  if (!f.awaitTaskEvent("done", first)) return 1;

  std::string flood = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  {
    std::lock_guard lock(arrivals.mu);
    arrivals.scripts.clear();
  }
  f.send("start", startParams(flood, "[flood:" + std::to_string(events) + "]"));
  if (!test::eventually(
          [&] {
            std::lock_guard lock(arrivals.mu);
            return !arrivals.scripts.empty() &&
                   arrivals.scripts.back().second.find("\"done\"") != std::string::npos;
          },
          std::chrono::minutes(5)))
    return 1;

  std::vector<double> latencies;
  Clock::time_point begin{}, end{};
  for (auto& [at, script] : arrivals.scripts) {
    auto args = test::scriptArguments(script, test::kEventPrefix);
    if (!args || args->at(2).at("event") != json::value("chunk")) continue;
    auto written = Clock::time_point(
        std::chrono::nanoseconds(args->at(2).at("data").at("t").to_number<std::int64_t>()));
    latencies.push_back(ms(at - written));
    if (begin == Clock::time_point{}) begin = at;
    end = at;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  double seconds = std::chrono::duration<double>(end - begin).count();
  std::printf("chunk events delivered:   %zu\n", latencies.size());
  std::printf("events per second:        %.0f\n", latencies.size() / seconds);
  std::printf("latency write->window:    p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(0.5),
              pct(0.99), latencies.back());
  std::printf("start -> first chunk:     %.2f ms\n", ms(firstChunk - sent));
  std::printf("queue high water:         %zu of %zu\n",
              f.app().runtimeSupervisor().eventQueueHighWater(), app::kRuntimeEventQueueSize);
  return 0;
}
