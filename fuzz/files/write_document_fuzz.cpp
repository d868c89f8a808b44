// A write turns an agent's content into file bytes: CSV is re-read and
// re-written, .xlsx content is read as CSV, .docx is built from the text. The
// first byte picks the output name. Whatever an Office write produces must
// read back.
#include "files/documents.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"out.csv", "out.xlsx", "out.docx", "out.txt",
                                                "OUT.CSV", "out.bin"};
  std::string_view name = kNames[data[0] % std::size(kNames)];
  std::string_view content = fuzz::bytes(data + 1, size - 1);

  auto bytes = files::writeDocument(name, content);
  if (!bytes) return 0;
  if (name.ends_with(".xlsx") || name.ends_with(".docx")) {
    auto back = files::readDocument(name, *bytes);
    if (!back) std::fprintf(stderr, "read back: %s\n", back.error().what());
    FUZZ_CHECK(back.has_value());
  }
  (void)files::escaped(content);
  return 0;
}
