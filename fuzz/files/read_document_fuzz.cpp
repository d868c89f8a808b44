// A file read turns whatever bytes lie in a granted directory into text. The
// first input byte picks the file name the bytes are read as; the rest are
// the file. Office archives are also opened part by part.
#include "files/documents.h"
#include "base/utf8.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"a.docx", "a.xlsx", "A.DOCX", "a.txt",
                                                "a.csv",  "a.md",   "a.pdf",  "dir.docx/b.xlsx"};
  std::string_view name = kNames[data[0] % std::size(kNames)];
  std::string_view bytes = fuzz::bytes(data + 1, size - 1);

  auto text = files::readDocument(name, bytes);
  // Only text comes out; how much of it is the reader's business (it stops
  // soon after the limit, not exactly at it).
  if (text) FUZZ_CHECK(isValidUtf8(*text));

  if (data[0] % std::size(kNames) < 3) {
    auto parts = files::archiveXML(bytes);
    if (parts) {
      if (auto it = parts->find("word/document.xml"); it != parts->end())
        (void)files::documentText(it->second);
      (void)files::spreadsheetText(*parts);
    }
  }
  return 0;
}
