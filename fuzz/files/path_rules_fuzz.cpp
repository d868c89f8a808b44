// The relative path of a file call, as the company server sends it. Whatever
// passes must stay inside the granted directory on every platform we ship.
#include "files/documents.h"
#include "files/path_rules.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view path = fuzz::bytes(data, size);
  (void)files::textExtension(path);
  (void)files::validIdentifier(path);
  for (bool listing : {false, true}) {
    auto checked = files::relativePath(path, listing);
    if (!checked) continue;
    if (*checked == ".") {
      FUZZ_CHECK(listing);
      continue;
    }
    FUZZ_CHECK(*checked == path);
    FUZZ_CHECK(!checked->empty() && checked->front() != '/');
    FUZZ_CHECK(checked->find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
    size_t start = 0;
    for (;;) {
      size_t slash = checked->find('/', start);
      std::string_view element = std::string_view(*checked).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      FUZZ_CHECK(!element.empty() && element != "." && element != "..");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return 0;
}
