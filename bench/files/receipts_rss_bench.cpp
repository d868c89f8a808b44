// Resident memory of the desktop's receipt index when a large journal is
// listed again and again from threads that come and go (the device panel's
// refreshes run on workers that end when idle), each thread on its own
// malloc arena. Usage: receipts_rss_bench DIR [COUNT]. Prints a "ROW" line
// for bench/run-all.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "files/receipt_index.h"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

long rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: receipts_rss_bench DIR [COUNT]\n");
    return 2;
  }
  fs::path dir = fs::path(argv[1]) / "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
  size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000;
  fs::create_directories(dir);
  // Names as the journal has them; the content does not matter for the
  // listing, and only the window is decoded.
  for (size_t i = 0; i < count; ++i)
    std::ofstream(dir / (files::randomID() + ".json"), std::ios::binary) << "{}";

  files::ReceiptIndex index;
  std::mutex mu;  // the index is used under the journal's lock
  const files::JournalRetention keepAll{.age = std::chrono::days(0), .keepNewest = 0};
  long start = rssKiB();
  long peak = start;
  constexpr int kRounds = 24, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        std::lock_guard lock(mu);
        // A new receipt changes the directory, so the next sync lists it.
        std::ofstream(dir / (files::randomID() + ".json"), std::ios::binary) << "{}";
        index.sync(dir, keepAll);
      });
    for (auto& t : threads) t.join();
    peak = std::max(peak, rssKiB());
  }
  long end = rssKiB();
  std::printf("receipts: %zu, listings: %d on %d threads each round\n", count, kRounds * kThreads,
              kThreads);
  std::printf("RSS: %.1f MiB at start, %.1f MiB at the end, %.1f MiB at most\n", start / 1024.0,
              end / 1024.0, peak / 1024.0);
  std::printf(
      "ROW\treceipt index RSS growth, %zu receipts, listed from short-lived threads\t%.1f MiB"
      "\t-\t-\t< 16 MiB\n",
      count, (peak - start) / 1024.0);
  return 0;
}
