// Full check of a generated runtime root of about 300 MB in 3,000 files with
// a warm page cache, against a sha256sum pipeline and against the two-core
// SHA-256 limit that "openssl speed" measures in the same run; then the
// extraction of that root's package against "unzip -q".
//
//   runtime_verify_bench [work-dir] [megabytes] [files]
//
// The machine is noisy, so only ratios within one run mean anything.
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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

void generate(const fs::path& root, size_t totalMb, int files) {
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
    size_t size = avg / 2 + static_cast<size_t>(rng() % avg);  // avg/2 .. 3avg/2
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

// Bytes per second of "openssl speed -multi 2" on 1 MiB blocks.
double opensslLimit() {
  FILE* f = ::popen("openssl speed -multi 2 -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null", "r");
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

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kestrune-verify-bench";
  size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  int files = argc > 3 ? std::atoi(argv[3]) : 3000;
  fs::remove_all(work);
  fs::path root = work / "root";
  std::printf("generating %zu MB in %d files under %s\n", megabytes, files, root.c_str());
  generate(root, megabytes, files);

  uintmax_t bytes = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();

  // Warm the page cache and the read buffers.
  if (auto r = validateCompanyRuntime(root); !r) {
    std::fprintf(stderr, "verification failed: %s\n", r.error().message().c_str());
    return 1;
  }
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    auto r = validateCompanyRuntime(root);
    best = std::min(best, seconds(t));
    if (!r) return 1;
  }
  double ours = static_cast<double>(bytes) / best;
  for (int workers : {1, 2, 3}) {
    double w = 1e9;
    for (int i = 0; i < 2; ++i) {
      auto t = Clock::now();
      if (!validateCompanyRuntimeWorkers(root, workers)) return 1;
      w = std::min(w, seconds(t));
    }
    std::printf("  with %d worker(s): %.2f GB/s\n", workers, static_cast<double>(bytes) / w / 1e9);
  }

  double pipeline = 1e9;
  for (int i = 0; i < 2; ++i)
    pipeline = std::min(pipeline, runShell("find '" + root.string() +
                                           "' -type f -print0 | xargs -0 -n 100 -P2 sha256sum "
                                           ">/dev/null"));
  double pipelineRate = static_cast<double>(bytes) / pipeline;
  double limit = opensslLimit();

  std::printf("full check:         %.3f s  %.2f GB/s (%ju bytes)\n", best, ours / 1e9, bytes);
  std::printf("sha256sum pipeline: %.3f s  %.2f GB/s  -> full check is %.2fx faster\n", pipeline,
              pipelineRate / 1e9, ours / pipelineRate);
  if (limit > 0)
    std::printf("openssl 2-core:     %.2f GB/s  -> full check reaches %.0f%% of it (goal 80%%)\n",
                limit / 1e9, 100.0 * ours / limit);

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
