// Full check of a generated runtime root of about 300 MB in 3,000 files with
// a warm page cache, against a sha256sum pipeline and against the two-core
// SHA-256 limit that "openssl speed" measures in the same run; then the
// extraction of that root's package against "unzip -q".
//
//   runtime_verify_bench [--no-extract] [--rounds N] [--profile N] [work-dir] [megabytes] [files]
//   runtime_verify_bench --generate-only work-dir megabytes files
//   runtime_verify_bench --existing [--no-extract] [--rounds N] work-dir megabytes files
//
// --generate-only makes the tree and exits; --existing checks a tree that
// another process made, as the desktop does at start: a process that made
// the tree itself just before has had glibc raise its mmap threshold, which
// a fresh process has not.
//
// Each of the N rounds (default 4) times "openssl speed" and then the check,
// so a ratio compares figures taken under the same load. --no-extract skips
// the extraction; --profile N only repeats the full check N times after
// generating (for perf or callgrind). Each round also times the plainest
// read-and-hash loop over the same files, the floor of this machine. The line
// "figures <check B/s> <openssl B/s> <median ratio> <lowest> <highest>
// <one-worker ratio> <bare loop ratio>" is for scripts.
//
// The machine is noisy, so only ratios within one run mean anything.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "runtime/platform_names.h"
#include "runtime/portable.h"
#include "runtime/tool_check.h"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::runtime;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Text-like bytes so the package compresses about as a real one does.
void fill(std::string& buf, std::mt19937_64& rng) {
  static const char* words[] = {"import ", "def ", "return ", "self", ".value", "(x, y)", "\n    ",
                                "for i in range(n):", " # comment", "0x7f3a", "class Runtime:"};
  size_t i = 0;
  while (i < buf.size()) {
    if (rng() % 4 == 0) {
      buf[i++] = static_cast<char>(rng());
      continue;
    }
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    for (; *w && i < buf.size(); ++w) buf[i++] = *w;
  }
}

void writeFile(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  ::chmod(p.c_str(), mode);
}

void generate(const fs::path& root, size_t totalMb, int files, size_t fixedSize = 0) {
  std::mt19937_64 rng(42);
  json::object listed;
  std::string buf;
  size_t avg = totalMb * 1024 * 1024 / static_cast<size_t>(files);
  auto add = [&](const std::string& rel, size_t size, mode_t mode) {
    buf.resize(size);
    fill(buf, rng);
    writeFile(root / rel, buf, mode);
    listed[rel] = sha256Hex(buf);
  };
  for (const auto& rel : companyRuntimeRequired()) add(rel, 4096, 0755);
  for (int i = 0; i < files; ++i) {
    size_t size = fixedSize ? fixedSize : avg / 2 + static_cast<size_t>(rng() % avg);  // avg/2 .. 3avg/2
    add("packages/lib" + std::to_string(i % 40) + "/m" + std::to_string(i) + ".py", size, 0644);
  }
  json::object m{{"protocol_version", 1},
                 {"platform", kManifestPlatform},
                 {"arch", kManifestArch},
                 {"files", listed}};
  writeFile(root / kManifestName, toJson(m));
}

void zipRoot(const fs::path& root, const fs::path& zipPath) {
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_dir_add(z, "kestrune-runtime/", 0);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = "kestrune-runtime/" + fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      zip_dir_add(z, (name + "/").c_str(), 0);
      continue;
    }
    zip_source_t* src = zip_source_file(z, it->path().c_str(), 0, -1);
    auto idx = zip_file_add(z, name.c_str(), src, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (S_IFREG | 0644u) << 16);
  }
  zip_close(z);
}

double runShell(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds(t);
}

// Bytes per second of "openssl speed" (on `cores` processes) on 1 MiB blocks,
// in wall time as the check is timed (by default it counts processor time).
double opensslLimit(int cores, int secondsToRun) {
  std::string cmd = "openssl speed " + (cores > 1 ? "-multi " + std::to_string(cores) + " " : "") +
                    "-elapsed -evp sha256 -bytes 1048576 -seconds " + std::to_string(secondsToRun) +
                    " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double best = 0;
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    if (!s.starts_with("sha256")) continue;
    auto k = s.rfind('k');
    auto sp = s.rfind(' ', k);
    if (k != std::string::npos && sp != std::string::npos)
      best = std::atof(s.substr(sp + 1, k - sp - 1).c_str()) * 1000.0;
  }
  ::pclose(f);
  return best;
}

// The floor under the check on this machine: the same files read and hashed
// by the plainest loop (open by full path, read 256 KiB at a time, hash,
// close) on two threads, with no manifest, confinement, examination or
// queue. Bytes per second over about forSeconds.
double bareLoopRate(const std::vector<fs::path>& paths, std::uintmax_t bytes, double forSeconds) {
  auto t = Clock::now();
  int runs = 0;
  do {
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        std::vector<char> buffer(256 * 1024);
        Sha256 hash;
        for (size_t i = static_cast<size_t>(w); i < paths.size(); i += 2) {
          int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) std::exit(1);
          hash.reset();
          for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            hash.update(buffer.data(), static_cast<size_t>(n));
          }
          ::close(fd);
          if (hash.finishHex().empty()) std::exit(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    ++runs;
  } while (seconds(t) < forSeconds);
  return static_cast<double>(bytes) * runs / seconds(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool extract = true;
  int profileLoops = 0;
  int rounds = 4;
  bool generateOnly = false, existing = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-extract") extract = false;
    else if (a == "--profile" && i + 1 < argc) profileLoops = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--generate-only") generateOnly = true;
    else if (a == "--existing") existing = true;
    else args.push_back(a);
  }
  fs::path work = args.size() > 0 ? fs::path(args[0]) : fs::temp_directory_path() / "kestrune-verify-bench";
  size_t megabytes = args.size() > 1 ? std::strtoul(args[1].c_str(), nullptr, 10) : 300;
  int files = args.size() > 2 ? std::atoi(args[2].c_str()) : 3000;
  fs::path root = work / "root";
  if (!existing) {
    fs::remove_all(work);
    std::printf("generating %zu MB in %d files under %s\n", megabytes, files, root.c_str());
    generate(root, megabytes, files);
    if (generateOnly) return 0;
  }

  uintmax_t bytes = 0;
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    bytes += e.file_size();
    paths.push_back(e.path());
  }

  // Warm the page cache and the read buffers.
  if (auto r = validateCompanyRuntime(root); !r) {
    std::fprintf(stderr, "verification failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (profileLoops > 0) {
    for (int i = 0; i < profileLoops; ++i)
      if (!validateCompanyRuntime(root)) return 1;
    fs::remove_all(work);
    return 0;
  }
  // Anchor and check alternate, round by round, so that each ratio compares
  // figures taken under the same load.
  // Checks repeated for about as long as the anchor runs (1 s): an average
  // against an average.
  auto rateOver = [&](double forSeconds, int workers) {
    auto t = Clock::now();
    int runs = 0;
    do {
      if (!validateCompanyRuntimeWorkers(root, workers)) std::exit(1);
      ++runs;
    } while (seconds(t) < forSeconds);
    return static_cast<double>(bytes) * runs / seconds(t);
  };
  std::vector<double> ratios, rates, limits, oneRatios, bareRatios;
  for (int round = 0; round < rounds; ++round) {
    double limit = opensslLimit(2, 1);
    double ours = rateOver(1.0, 4);
    double bare = bareLoopRate(paths, bytes, 1.0);
    double limit1 = opensslLimit(1, 1);
    double one = rateOver(1.0, 1);
    std::printf(
        "round %d: full check %.2f GB/s, openssl -multi 2 %.2f GB/s (%.0f%%), "
        "bare loop %.2f GB/s (%.0f%%); one worker %.2f GB/s, openssl one core %.2f GB/s "
        "(%.0f%%)\n",
        round + 1, ours / 1e9, limit / 1e9, 100 * ours / limit, bare / 1e9, 100 * bare / limit,
        one / 1e9, limit1 / 1e9, 100 * one / limit1);
    bareRatios.push_back(bare / limit);
    ratios.push_back(ours / limit);
    rates.push_back(ours);
    limits.push_back(limit);
    oneRatios.push_back(one / limit1);
  }
  double ours = median(rates), limit = median(limits);
  for (int workers : {2, 3})
    std::printf("  with %d workers: %.2f GB/s\n", workers, rateOver(1.0, workers) / 1e9);

  {
    // The per-file cost apart from hashing: as many files of 1 KiB, timed in
    // processor time (user + system over all threads), which the other load
    // on the machine disturbs far less than wall time.
    fs::path small = work / "small";
    generate(small, 0, files, 1024);
    auto cpu = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    if (!validateCompanyRuntime(small)) return 1;
    std::vector<double> perFile;
    for (int i = 0; i < 5; ++i) {
      double c0 = cpu();
      if (!validateCompanyRuntime(small)) return 1;
      perFile.push_back((cpu() - c0) * 1e6 / files);
    }
    std::sort(perFile.begin(), perFile.end());
    std::printf("per file (1 KiB files, processor time): %.1f us median, %.1f to %.1f us\n",
                median(perFile), perFile.front(), perFile.back());
    std::printf("perfile %.2f %.2f %.2f\n", median(perFile), perFile.front(), perFile.back());
    fs::remove_all(small);
  }

  double pipeline = 1e9;
  for (int i = 0; i < 2; ++i)
    pipeline = std::min(pipeline, runShell("find '" + root.string() +
                                           "' -type f -print0 | xargs -0 -n 100 -P2 sha256sum "
                                           ">/dev/null"));
  double pipelineRate = static_cast<double>(bytes) / pipeline;

  std::printf("full check:         %.2f GB/s median of %d rounds (%ju bytes)\n", ours / 1e9,
              rounds, bytes);
  std::printf("sha256sum pipeline: %.3f s  %.2f GB/s  -> full check is %.2fx faster\n", pipeline,
              pipelineRate / 1e9, ours / pipelineRate);
  std::printf("openssl 2-core:     %.2f GB/s  -> full check reaches %.0f%% of it (%.0f to %.0f%%; goal 85%%)\n",
              limit / 1e9, 100 * median(ratios), 100 * *std::min_element(ratios.begin(), ratios.end()),
              100 * *std::max_element(ratios.begin(), ratios.end()));
  std::printf("bare loop:          %.0f%% of openssl 2-core (the floor of reading files here)\n",
              100 * median(bareRatios));
  std::printf("figures %.0f %.0f %.3f %.3f %.3f %.3f %.3f\n", ours, limit, median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), median(oneRatios),
              median(bareRatios));

  std::printf("check time %.4f s for %zu files\n", static_cast<double>(bytes) / ours, paths.size());
  if (!extract) {
    if (!existing) fs::remove_all(work);
    return 0;
  }
  fs::path zip = work / "package.zip";
  zipRoot(root, zip);
  double extractBest = 1e9, unzipBest = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto t = Clock::now();
    if (auto r = unzipGreen(zip, work / "ours"); !r) {
      std::fprintf(stderr, "extraction failed: %s\n", r.error().message().c_str());
      return 1;
    }
    extractBest = std::min(extractBest, seconds(t));
    fs::remove_all(work / "theirs");
    unzipBest = std::min(unzipBest, runShell("unzip -q -o '" + zip.string() + "' -d '" +
                                             (work / "theirs").string() + "'"));
  }
  std::printf("extraction:         %.3f s, unzip -q %.3f s -> ratio %.2f\n", extractBest,
              unzipBest, unzipBest / extractBest);
  fs::remove_all(work);
  return 0;
}
