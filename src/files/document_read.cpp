// Reading: text files pass through after a UTF-8 check, Word documents give
// their paragraph text and workbooks the stored value of every cell.
//
// Only the parts that are used are ever decompressed, each bounded on its
// declared and its actual size, and the XML readers stream tokens and stop
// soon after the text limit, so a hostile archive cannot make a read hold
// more than the limits allow. The archive walk is in zip_parts.cpp, the Word
// reader in word_text.cpp and the Excel reader in excel_cells.cpp.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "files/document_readers.h"
#include "files/documents.h"
#include "files/zip_parts.h"

namespace kestrune::files {
namespace {

using namespace detail;

// Keeps every taken part as an owned string.
struct OwnedParts final : PartSink {
  DocumentParts parts;
  std::string current;
  std::string_view name;
  bool begin(std::string_view n, size_t declared) override {
    name = n;
    current.clear();
    current.reserve(std::min<size_t>(declared, kMaxPart + 1));
    return true;
  }
  void data(const char* bytes, size_t n) override { current.append(bytes, n); }
  void finish(size_t) override { parts.emplace(std::string(name), std::move(current)); }
};

Result<std::string> readDocumentLimited(std::string_view path, std::string_view bytes,
                                        size_t limit) {
  if (textExtension(path)) {
    if (!isValidUtf8(bytes) || bytes.find('\0') != std::string_view::npos)
      return fail("utf8_text_required");
    return std::string(bytes);
  }
  std::string ext = lowerExtension(path);
  if (ext != ".docx" && ext != ".xlsx")
    return fail("supported_formats_txt_md_csv_json_tsv_log_docx_xlsx");
  if (ext == ".docx") return readWordDocument(bytes, limit);
  return readWorkbook(bytes, limit);
}

}  // namespace

std::string lowerExtension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool textExtension(std::string_view path) {
  static constexpr std::string_view kText[] = {".txt", ".md", ".csv", ".json", ".tsv", ".log"};
  std::string ext = lowerExtension(path);
  return std::find(std::begin(kText), std::end(kText), ext) != std::end(kText);
}

Result<DocumentParts> archiveXML(std::string_view bytes) {
  ScratchLease scratch;
  OwnedParts sink;
  std::string_view error = walkParts(bytes, *scratch, sink);
  if (!error.empty()) return fail(std::string(error));
  return std::move(sink.parts);
}

Result<std::string> documentText(std::string_view xml) {
  return documentTextLimited(xml, kTextLimit);
}
Result<std::string> documentTextUnbounded(std::string_view xml) {
  return documentTextLimited(xml, SIZE_MAX);
}
Result<std::string> spreadsheetText(const DocumentParts& parts) {
  return spreadsheetTextLimited(viewsOf(parts), kTextLimit);
}
Result<std::string> spreadsheetTextUnbounded(const DocumentParts& parts) {
  return spreadsheetTextLimited(viewsOf(parts), SIZE_MAX);
}

Result<std::string> readDocument(std::string_view path, std::string_view bytes) {
  return readDocumentLimited(path, bytes, kTextLimit);
}
Result<std::string> readDocumentUnbounded(std::string_view path, std::string_view bytes) {
  return readDocumentLimited(path, bytes, SIZE_MAX);
}

}  // namespace kestrune::files
