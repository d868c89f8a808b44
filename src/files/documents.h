// Turning file bytes into the text a read returns, and write content into the
// bytes a write stores: plain text, CSV, Word (.docx) and Excel (.xlsx).
// Failures are errors whose text is the result code.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::files {

inline constexpr size_t kTextLimit = 131072;

// The last extension of the path's last element is one of .txt .md .csv
// .json .tsv .log (any letter case).
bool textExtension(std::string_view path);

// The last extension of the path's last element, with its dot, in lower case;
// empty when it has none.
std::string lowerExtension(std::string_view path);

Result<std::string> readDocument(std::string_view path, std::string_view bytes);
// The same read without the 128 KiB stop (benchmarks measure full parses).
Result<std::string> readDocumentUnbounded(std::string_view path, std::string_view bytes);

// The parts of an Office archive that reading uses, by name.
using DocumentParts = std::map<std::string, std::string, std::less<>>;
Result<DocumentParts> archiveXML(std::string_view bytes);

// Paragraph text of "word/document.xml"; stops soon after 128 KiB.
Result<std::string> documentText(std::string_view xml);
// Stored cell values of every sheet part; stops soon after 128 KiB.
Result<std::string> spreadsheetText(const DocumentParts& parts);

// The same readers without the 128 KiB stop (benchmarks measure full parses).
Result<std::string> documentTextUnbounded(std::string_view xml);
Result<std::string> spreadsheetTextUnbounded(const DocumentParts& parts);

Result<std::string> writeDocument(std::string_view path, std::string_view content);

// Text escaped for XML character data and attribute values.
std::string escaped(std::string_view text);

}  // namespace kestrune::files
