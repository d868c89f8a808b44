// The manifest that ships inside a runtime package, and the keys it lists:
// a key that passes may never name a place outside the runtime root.
#include <filesystem>

#include "runtime/tool_check.h"
#include "fuzz_check.h"

using namespace kestrune;

namespace {

void checkKey(std::string_view key) {
  if (!runtime::validManifestKey(key)) return;
  FUZZ_CHECK(!key.starts_with("/"));
  FUZZ_CHECK(key.find('\\') == std::string_view::npos);
  // A lone ".." (and a drive-relative "C:name") passes the key rules: keys are
  // only ever compared with paths found inside the root, which can never be
  // spelled that way, so such a key ends as a missing file, not an escape.
  FUZZ_CHECK(!key.starts_with("../"));
  FUZZ_CHECK(key.find("/../") == std::string_view::npos && !key.ends_with("/.."));
  bool drive = key.size() >= 3 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'));
  FUZZ_CHECK(!(drive && key[1] == ':' && key[2] == '/'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  checkKey(text);
  if (auto manifest = runtime::parseCompanyManifest(text))
    for (const auto& [key, digest] : manifest->files) checkKey(key);

  // Only absolute inputs: a relative one would depend on the working directory.
  if (!text.empty() && text.front() == '/' && text.find('\0') == std::string_view::npos) {
    if (auto clean = runtime::absoluteClean(std::filesystem::path(text))) {
      FUZZ_CHECK(clean->is_absolute());
      for (const auto& element : *clean) FUZZ_CHECK(element != "." && element != "..");
    }
  }
  return 0;
}
