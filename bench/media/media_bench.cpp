// Times previewRuntimeImage on one image: the first preview of the file
// (cache emptied before each run) with its stages, and the cached repeat.
// Prints "name milliseconds" lines for run.sh; "once" previews a single time
// and reports the process's peak memory.
//
//   media_bench <workspace> <image inside it> [runs]
//   media_bench <workspace> <image inside it> once
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "artifacts/image_preview.h"
#include "base/file_io.h"
#include "base/sha256.h"
#include "media/preview_cache.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: media_bench <workspace> <image> [runs|once]\n");
    return 2;
  }
  std::string workspace = argv[1], image = argv[2];
  auto bytes = readFile(image);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return 1;
  }
  std::string digest = sha256Hex(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();

  auto preview = [&](artifacts::PreviewTimings* timings) {
    auto start = Clock::now();
    auto result = artifacts::previewRuntimeImage(workspace, image, digest, timings);
    auto took = Clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "preview failed: %s\n", result.error().message().c_str());
      std::exit(1);
    }
    return std::make_pair(took, *result);
  };

  if (argc > 3 && std::string(argv[3]) == "once") {
    artifacts::PreviewTimings stages;
    auto [took, result] = preview(&stages);
    std::printf("ours-once %.2f\n", ms(took));
    std::printf("ours-once-read-hash %.2f\n", ms(stages.readAndHash));
    std::printf("ours-once-decode %.2f\n", ms(stages.render.decode));
    std::printf("ours-once-scale %.2f\n", ms(stages.render.scale));
    std::printf("ours-once-encode %.2f\n", ms(stages.render.encode));
    std::printf("ours-once-base64 %.2f\n", ms(stages.render.base64));
    std::printf("ours-peak-mib %.1f\n", peakMiB());
    std::printf("ours-size %lldx%lld %zu\n", static_cast<long long>(result.width),
                static_cast<long long>(result.height), result.dataUrl->size());
    return 0;
  }

  int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  double best = 1e18;
  artifacts::PreviewTimings bestStages;
  for (int i = 0; i < runs; ++i) {
    media::runtimePreviewCache().clear();
    artifacts::PreviewTimings timings;
    auto [took, result] = preview(&timings);
    if (ms(took) < best) best = ms(took), bestStages = timings;
  }
  // Cached repeats: the whole call, and what is left of it after reading
  // and hashing the file (path checks, cache look-up).
  std::vector<double> cached, lookup;
  for (int i = 0; i < runs * 10; ++i) {
    artifacts::PreviewTimings timings;
    double total = ms(preview(&timings).first);
    cached.push_back(total);
    lookup.push_back(total - ms(timings.readAndHash));
  }
  std::sort(cached.begin(), cached.end());
  std::sort(lookup.begin(), lookup.end());

  std::printf("ours-first %.2f\n", best);
  std::printf("ours-read-hash %.2f\n", ms(bestStages.readAndHash));
  std::printf("ours-decode %.2f\n", ms(bestStages.render.decode));
  std::printf("ours-scale %.2f\n", ms(bestStages.render.scale));
  std::printf("ours-encode %.2f\n", ms(bestStages.render.encode));
  std::printf("ours-base64 %.2f\n", ms(bestStages.render.base64));
  std::printf("ours-cached %.3f\n", cached.front());
  std::printf("ours-cached-median %.3f\n", cached[cached.size() / 2]);
  std::printf("ours-cached-without-read-hash %.3f\n", lookup.front());
  return 0;
}
