// The XML readers behind .docx and .xlsx, without the archive around them,
// so the fuzzer reaches the element handling directly. The input is split at
// each "\n--\n" into the parts of a workbook: shared strings first, then sheets.
#include "files/documents.h"
#include "base/utf8.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::bytes(data, size);

  if (auto text = files::documentText(input)) FUZZ_CHECK(isValidUtf8(*text));

  files::DocumentParts parts;
  size_t start = 0;
  int index = 0;
  for (;;) {
    size_t cut = input.find("\n--\n", start);
    std::string_view piece = input.substr(start, cut == std::string_view::npos ? cut : cut - start);
    std::string name = index == 0 ? "xl/sharedStrings.xml"
                                  : "xl/worksheets/sheet" + std::to_string(index) + ".xml";
    parts.emplace(std::move(name), std::string(piece));
    ++index;
    if (cut == std::string_view::npos || index > 8) break;
    start = cut + 4;
  }
  if (auto text = files::spreadsheetText(parts)) FUZZ_CHECK(isValidUtf8(*text));
  return 0;
}
