// Excel workbooks: the stored value of every cell, sheet by sheet.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/document_readers.h"
#include "files/xml_stream.h"
#include "files/zip_parts.h"

namespace kestrune::files::detail {
namespace {

// A shared string item or an inline string: its "t" text and its runs' "t" texts.
struct RichText {
  std::string text;
  std::string runs;
  void clear() {
    text.clear();
    runs.clear();
  }
};

// Collects the character data directly inside one element; a later element
// of the same name replaces the earlier value, as a record decoder does.
struct Capture {
  std::string* target = nullptr;
  int depth = 0;
};

// xl/sharedStrings.xml: root / si / (t | r / t).
struct SharedStringsHandler {
  explicit SharedStringsHandler(std::vector<std::string>& out) : strings(out) {}
  std::vector<std::string>& strings;
  int depth = 0;
  RichText item;
  std::string runText;
  bool inRun = false;
  Capture capture;

  void start(XmlStream<SharedStringsHandler>&, std::string_view name, const XML_Char**) {
    ++depth;
    if (depth == 2 && name == "si") {
      item.clear();
    } else if (depth == 3 && name == "t") {
      item.text.clear();
      capture = {&item.text, depth};
    } else if (depth == 3 && name == "r") {
      inRun = true;
      runText.clear();
    } else if (depth == 4 && inRun && name == "t") {
      runText.clear();
      capture = {&runText, depth};
    }
  }
  void end(XmlStream<SharedStringsHandler>&, const XML_Char* name) {
    if (capture.target && depth == capture.depth) capture = {};
    if (depth == 3 && inRun && localName(name) == "r") {
      item.runs += runText;
      inRun = false;
    } else if (depth == 2 && localName(name) == "si") {
      strings.push_back(item.text + item.runs);
    }
    --depth;
  }
  void text(XmlStream<SharedStringsHandler>&, std::string_view data) {
    if (capture.target && depth == capture.depth) capture.target->append(data);
  }
};

bool parseIndex(std::string_view v, size_t count, size_t& out) {
  // The integer syntax of a plain decimal parse: an optional sign, then digits.
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if (negative) n = -n;
  if (n < 0 || static_cast<std::uint64_t>(n) >= count) return false;
  out = static_cast<size_t>(n);
  return true;
}

// A worksheet: root / sheetData / row / c (attributes r, t; children v, f,
// is / (t | r / t)). Each cell is written as soon as it ends.
struct SheetHandler {
  SheetHandler(const std::vector<std::string>& strings, std::string& cells, size_t max)
      : shared(strings), out(cells), limit(max) {}
  const std::vector<std::string>& shared;
  std::string& out;
  size_t limit;
  bool badIndex = false;
  bool full = false;
  // Once the text is full or a cell failed, the rest of the sheet is still
  // decoded, so damage further on is found, but nothing more is written.
  bool writing = true;
  int depth = 0;
  std::string ref, type, value, formula;
  RichText inline_;
  std::string runText;
  bool inCell = false, inIs = false, inRun = false;
  Capture capture;

  void start(XmlStream<SheetHandler>&, std::string_view name, const XML_Char** attrs) {
    ++depth;
    if (depth == 2) {
      inSheetData = name == "sheetData";
    } else if (depth == 3) {
      inRow = inSheetData && name == "row";
    } else if (depth == 4 && inRow && name == "c") {
      inCell = true;
      ref.clear();
      type.clear();
      value.clear();
      formula.clear();
      inline_.clear();
      for (size_t i = 0; attrs[i]; i += 2) {
        std::string_view an = localName(attrs[i]);
        if (an == "r")
          ref = attrs[i + 1];
        else if (an == "t")
          type = attrs[i + 1];
      }
    } else if (depth == 5 && inCell) {
      if (name == "v") {
        value.clear();
        capture = {&value, depth};
      } else if (name == "f") {
        formula.clear();
        capture = {&formula, depth};
      } else if (name == "is") {
        inIs = true;
        inline_.clear();
      }
    } else if (depth == 6 && inIs) {
      if (name == "t") {
        inline_.text.clear();
        capture = {&inline_.text, depth};
      } else if (name == "r") {
        inRun = true;
        runText.clear();
      }
    } else if (depth == 7 && inRun && name == "t") {
      runText.clear();
      capture = {&runText, depth};
    }
  }
  void end(XmlStream<SheetHandler>&, const XML_Char*) {
    if (capture.target && depth == capture.depth) capture = {};
    if (depth == 6 && inRun) {
      inline_.runs += runText;
      inRun = false;
    } else if (depth == 5 && inIs) {
      inIs = false;
    } else if (depth == 4 && inCell) {
      inCell = false;
      writeCell();
    } else if (depth == 3) {
      inRow = false;
    } else if (depth == 2) {
      inSheetData = false;
    }
    --depth;
  }
  void text(XmlStream<SheetHandler>&, std::string_view data) {
    if (capture.target && depth == capture.depth) capture.target->append(data);
  }
  void writeCell() {
    if (!writing) return;
    out += ref;
    out += '\t';
    if (type == "s") {
      size_t index = 0;
      if (!parseIndex(value, shared.size(), index)) {
        badIndex = true;
        writing = false;
        return;
      }
      out += shared[index];
    } else if (type == "inlineStr") {
      out += inline_.text;
      out += inline_.runs;
    } else {
      out += value;
    }
    if (!formula.empty()) out += " [cached formula]";
    out += '\n';
    if (out.size() > limit) {
      full = true;
      writing = false;
    }
  }
  bool inSheetData = false, inRow = false;
};

// The parts of a workbook, inflated straight into the thread's re-used
// buffers.
struct WorkbookSink final : PartSink {
  explicit WorkbookSink(std::vector<PartBuffer>& buffers) : pool(buffers) {}
  std::vector<PartBuffer>& pool;
  // The archive's own copy of a name lasts only while it is open.
  std::vector<std::string> names;

  PartBuffer& current() { return pool[names.size() - 1]; }
  bool begin(std::string_view name, size_t declared) override {
    if (!name.starts_with("xl/")) return false;  // a document part plays no role here
    if (names.size() == pool.size()) pool.emplace_back();
    names.emplace_back(name);
    PartBuffer& buffer = current();
    buffer.size = 0;
    reserve(buffer, std::max<size_t>(declared, 1));
    return true;
  }
  std::pair<char*, size_t> space() override {
    PartBuffer& buffer = current();
    if (buffer.size == buffer.capacity) return {nullptr, 0};
    return {buffer.data.get() + buffer.size, buffer.capacity - buffer.size};
  }
  void data(const char* bytes, size_t n) override {
    PartBuffer& buffer = current();
    if (bytes != buffer.data.get() + buffer.size) {
      // Past the declared size: kept all the same, as the checks decide.
      reserve(buffer, std::max(buffer.size + n, std::min(buffer.capacity * 2, kMaxPart + 1)));
      std::memcpy(buffer.data.get() + buffer.size, bytes, n);
    }
    buffer.size += n;
  }
  void finish(size_t) override {}

  static void reserve(PartBuffer& buffer, size_t capacity) {
    if (capacity <= buffer.capacity) return;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (buffer.size) std::memcpy(grown.get(), buffer.data.get(), buffer.size);
    buffer.data = std::move(grown);
    buffer.capacity = capacity;
  }
  PartViews views() const {
    PartViews out;
    out.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
      out.emplace_back(names[i], std::string_view(pool[i].data.get(), pool[i].size));
    return out;
  }
};

}  // namespace

Result<std::string> spreadsheetTextLimited(const PartViews& parts, size_t limit) {
  std::vector<std::string> shared;
  size_t sheetBytes = 0;
  std::vector<std::pair<std::string_view, std::string_view>> sheets;
  for (const auto& [name, bytes] : parts) {
    if (name == "xl/sharedStrings.xml") {
      SharedStringsHandler handler(shared);
      XmlStream<SharedStringsHandler> stream(handler);
      // Neither the strings nor a sheet ever stop the parser (a sheet is
      // decoded to its end even once the text is full), so slices would
      // only cost time: each part is parsed in one pass.
      if (!stream.parse(bytes, true)) return fail("invalid_shared_strings");
    }
  }
  for (const auto& part : parts) {
    if (part.first.starts_with("xl/worksheets/")) {
      sheets.push_back(part);
      sheetBytes += part.second.size();
    }
  }
  if (sheets.empty()) return fail("spreadsheet_missing");
  std::sort(sheets.begin(), sheets.end());
  std::string out;
  out.reserve(textCapacity(sheetBytes, limit) + 256);
  out = "XLSX stored cell values (formulas are cached, not recalculated; formatting is omitted).\n";
  for (const auto& [name, bytes] : sheets) {
    // The cells go straight after the heading; a sheet that fails to decode
    // fails the whole text, so the heading never shows without its cells.
    out += "\n[";
    out += name;
    out += "]\n";
    SheetHandler handler(shared, out, limit);
    XmlStream<SheetHandler> stream(handler);
    if (!stream.parse(bytes, true)) return fail("invalid_sheet_xml");
    if (handler.badIndex) return fail("invalid_shared_string_index");
    if (handler.full || out.size() > limit) return out;
  }
  return out;
}

PartViews viewsOf(const DocumentParts& parts) {
  PartViews views;
  views.reserve(parts.size());
  for (const auto& [name, bytes] : parts) views.emplace_back(name, bytes);
  return views;
}

Result<std::string> readWorkbook(std::string_view bytes, size_t limit) {
  ScratchLease scratch;
  WorkbookSink sink(scratch->parts);
  std::string_view error = walkParts(bytes, *scratch, sink);
  if (!error.empty()) return fail(std::string(error));
  return spreadsheetTextLimited(sink.views(), limit);
}

}  // namespace kestrune::files::detail
