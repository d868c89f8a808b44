// The device panel's receipt list, a repeated write and a status look-up on a
// journal of many receipts, against listing the journal on every call (what
// the list did before it kept an index). Usage: receipts_bench DIR [COUNT].
// Prints "ROW" lines for bench/run-all and the figures above them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "base/context.h"
#include "files/files.h"
#include "files/journal.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The one id names the journal's subdirectory and goes into each seeded receipt, both frames and
// the Results calls, so all of them have to agree.
constexpr const char* kDevice = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
constexpr std::int64_t kOwner = 7;

// Median of runs, in microseconds.
double median(int runs, const std::function<void()>& fn) {
  // Runs must be at least 1, since the middle element is read without a check.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  // With an even count this takes the upper of the two middle values: 200 runs give index 100, 5
  // runs give index 2.
  return t[t.size() / 2];
}

// The list as it was: every entry examined and sorted, the newest read.
size_t listEveryCall(const fs::path& dir) {
  struct Item {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Item> items;
  // Reads the modification time of each entry, so the cost grows with the whole directory and not
  // with the 20 receipts wanted.
  for (const auto& e : fs::directory_iterator(dir)) items.push_back({e.path(), e.last_write_time()});
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.modified > b.modified; });
  size_t found = 0;
  for (const auto& item : items) {
    if (found >= 20) break;
    if (item.path.extension() != ".json") continue;
    // Adds 1 only when the receipt could be read, so a file that fails to decode does not use up
    // one of the 20 places and the walk goes on to an older one.
    found += files::readOperation(item.path).has_value();
  }
  return found;
}

// Takes the id and version from the grant it is given, so a frame matches that grant as it stood
// when the frame was built.
files::Frame frame(const files::Grant& grant, std::string tool, json::object args, std::string id) {
  files::Frame f;
  f.Type = "call";
  f.CallID = std::move(id);
  f.TaskID = "7a5c7a5c7a5c7a5c7a5c7a5c7a5c7a5c";
  f.DeviceID = kDevice;
  f.OwnerUserID = kOwner;
  f.Tool = std::move(tool);
  // Unix seconds, one hour ahead: the same frame is executed hundreds of times and has to stay
  // valid throughout.
  f.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                3600;
  f.Arguments = std::move(args);
  f.AgentID = "agent-1";
  f.ThreadID = "thread-1";
  f.GrantID = grant.ID;
  f.GrantVersion = grant.Version;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: receipts_bench DIR [COUNT]\n");
    return 2;
  }
  fs::path root = argv[1];
  // Text that is not a number gives 0. In a fresh DIR a count under 20 fails the check before the
  // printing, which expects full lists of 20.
  size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  fs::path granted = root / "granted";
  fs::path journal = root / "journal";
  fs::create_directories(granted);
  // An ofstream does not create directories, so the device's one has to exist before the receipts
  // are written.
  fs::create_directories(journal / kDevice);

  files::Files files(journal);
  auto grant = files.Add(granted, true, true);
  if (!grant) {
    std::fprintf(stderr, "grant: %s\n", grant.error().message().c_str());
    return 1;
  }
  // Receipts as months of use leave them: one a minute, the newest a minute ago.
  auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < count; ++i) {
    files::Operation op;
    op.DeviceID = kDevice;
    op.Owner = kOwner;
    op.GrantID = grant->ID;
    op.GrantVersion = grant->Version;
    op.Result.Kind = "local_file";
    op.Result.Status = "completed";
    op.Result.Path = "reports/r" + std::to_string(i) + ".txt";
    op.Result.OperationID = files::randomID();
    auto path = journal / kDevice / (op.Result.OperationID + ".json");
    std::ofstream(path, std::ios::binary) << files::encodeOperation(op);
    // The temporary stream above is closed by the end of its statement, so no later flush can
    // overwrite this time. Receipt 0 is one minute old, and number 99999 is 100000 minutes old,
    // about 69 days.
    fs::last_write_time(path, now - std::chrono::minutes(1 + i));
  }
  // Keep them all: the point is the size.
  files.setRetention({.age = std::chrono::days(0), .keepNewest = 0});

  // Timed once and apart from the median, because only the first call pays for building the index.
  auto first = Clock::now();
  size_t listed = files.Results(kDevice, kOwner).size();
  double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  double list = median(200, [&] { listed = files.Results(kDevice, kOwner).size(); });
  size_t old = 0;
  double before = median(5, [&] { old = listEveryCall(journal / kDevice); });

  // The status frame asks for the write's own call id, so the write has to run before the look-up
  // is timed.
  auto write = frame(*grant, "local_write_file", {{"path", "once.txt"}, {"content", "x"}}, files::randomID());
  auto status = frame(*grant, "local_operation_status", {{"operation_id", write.CallID}}, files::randomID());
  // Run once outside the timing, so that all 200 timed calls repeat a call id already seen.
  auto firstWrite = files.Execute(Context::background(), write);
  double repeat = median(200, [&] { (void)files.Execute(Context::background(), write); });
  double lookup = median(200, [&] { (void)files.Execute(Context::background(), status); });
  if (listed != 20 || old != 20 || firstWrite.Status != "completed") {
    std::fprintf(stderr, "unexpected: listed %zu, old %zu, write %s\n", listed, old,
                 firstWrite.Status.c_str());
    return 1;
  }

  std::printf("receipts: %zu\n", count);
  std::printf("first list of the run (index built): %.1f ms\n", firstMs);
  std::printf("list: %.1f us, listing every call: %.1f us (%.0fx)\n", list, before, before / list);
  std::printf("repeat of a write: %.1f us, status look-up: %.1f us\n", repeat, lookup);
  // Both medians are in microseconds: 250 prints as 0.250 ms, and 400000 against it as 400.0 ms
  // and 1600x faster.
  std::printf("ROW\treceipts list, %zu receipts\t%.3f ms\t%.1f ms (listing every call)\t%.0fx faster\t< 1 ms\n",
              count, list / 1000, before / 1000, before / list);
  std::printf("ROW\trepeat / status look-up, %zu receipts\t%.0f / %.0f us\t-\t-\t< 1 ms\n", count, repeat,
              lookup);
  return 0;
}
