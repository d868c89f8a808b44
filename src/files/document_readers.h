// The Word and the Excel readers behind readDocument and its steps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/documents.h"
#include "files/zip_parts.h"

namespace kestrune::files::detail {

// The text of a Word file's bytes, stopping soon after `limit` bytes.
Result<std::string> readWordDocument(std::string_view bytes, size_t limit);
// The paragraph text of a document part.
Result<std::string> documentTextLimited(std::string_view xml, size_t limit);

// The text of a workbook's bytes, stopping soon after `limit` bytes.
Result<std::string> readWorkbook(std::string_view bytes, size_t limit);
// The cell text of a workbook's parts.
Result<std::string> spreadsheetTextLimited(const PartViews& parts, size_t limit);
PartViews viewsOf(const DocumentParts& parts);

}  // namespace kestrune::files::detail
