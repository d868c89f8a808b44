// Reading: text files pass through after a UTF-8 check, Word documents give
// their paragraph text and workbooks the stored value of every cell.
//
// Only the parts that are used are ever decompressed, each bounded on its
// declared and its actual size, and the XML readers stream tokens and stop
// soon after the text limit, so a hostile archive cannot make a read hold
// more than the limits allow.
#include <expat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "files/documents.h"

namespace kestrune::files {
namespace {

constexpr zip_int64_t kMaxEntries = 2048;
constexpr zip_uint64_t kMaxPart = 16777216;
constexpr zip_uint64_t kMaxParts = 33554432;

std::string lowerExtension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool takenPart(std::string_view name) {
  return name == "word/document.xml" || name == "xl/sharedStrings.xml" ||
         (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml"));
}

// ---- streaming XML ----

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// One Expat parser with the common refusals: no DOCTYPE (and so no custom
// entities), no external entities; the handler class receives the tokens.
template <class Handler>
class XmlStream {
 public:
  explicit XmlStream(Handler& handler) : handler_(handler) {
    parser_ = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStream::onStart, &XmlStream::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlStream::onText);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlStream::onDoctype);
    XML_SetEntityDeclHandler(parser_, &XmlStream::onEntity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~XmlStream() { XML_ParserFree(parser_); }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // True when the document was well-formed or the handler stopped early.
  bool parse(std::string_view bytes) {
    // Fed in slices so that the stop check after a token is reached soon.
    constexpr size_t kSlice = 1 << 16;
    if (bytes.empty()) return XML_Parse(parser_, "", 0, XML_TRUE) == XML_STATUS_OK;
    while (!bytes.empty()) {
      size_t n = std::min(bytes.size(), kSlice);
      bool last = n == bytes.size();
      if (XML_Parse(parser_, bytes.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK)
        return stopped_ && !refused_;
      if (stopped_) return !refused_;
      bytes.remove_prefix(n);
    }
    return true;
  }

  void stop() {
    if (!stopped_) XML_StopParser(parser_, XML_FALSE);
    stopped_ = true;
  }

 private:
  void refuse() {
    refused_ = true;
    stop();
  }
  static void onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->stopped_) return;
    s->handler_.start(*s, localName(name), attrs);
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->stopped_) return;
    s->handler_.end(*s, localName(name));
  }
  static void onText(void* self, const XML_Char* text, int len) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->stopped_) return;
    s->handler_.text(*s, std::string_view(text, static_cast<size_t>(len)));
  }
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlStream*>(self)->refuse();
  }
  static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlStream*>(self)->refuse();
  }

  Handler& handler_;
  XML_Parser parser_;
  bool stopped_ = false;
  bool refused_ = false;
};

// word/document.xml: text of "t" elements, tabs, breaks and paragraph ends.
struct DocumentHandler {
  std::string out;
  size_t limit;
  int depth = 0;
  int textDepth = 0;  // depth of the open "t" element, 0 outside one

  void check(XmlStream<DocumentHandler>& s) {
    if (out.size() > limit) s.stop();
  }
  void start(XmlStream<DocumentHandler>& s, std::string_view name, const XML_Char**) {
    ++depth;
    if (textDepth) return;  // elements inside a "t" contribute nothing
    if (name == "t")
      textDepth = depth;
    else if (name == "tab")
      out += '\t';
    else if (name == "br")
      out += '\n';
    check(s);
  }
  void end(XmlStream<DocumentHandler>& s, std::string_view name) {
    if (textDepth) {
      if (depth == textDepth) textDepth = 0;
    } else if (name == "p") {
      out += '\n';
    }
    --depth;
    check(s);
  }
  void text(XmlStream<DocumentHandler>& s, std::string_view data) {
    if (textDepth && depth == textDepth) {
      out.append(data);
      check(s);
    }
  }
};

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
  void end(XmlStream<SharedStringsHandler>&, std::string_view name) {
    if (capture.target && depth == capture.depth) capture = {};
    if (depth == 3 && inRun && name == "r") {
      item.runs += runText;
      inRun = false;
    } else if (depth == 2 && name == "si") {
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
  void end(XmlStream<SheetHandler>& s, std::string_view) {
    if (capture.target && depth == capture.depth) capture = {};
    if (depth == 6 && inRun) {
      inline_.runs += runText;
      inRun = false;
    } else if (depth == 5 && inIs) {
      inIs = false;
    } else if (depth == 4 && inCell) {
      inCell = false;
      writeCell(s);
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
  void writeCell(XmlStream<SheetHandler>& s) {
    out += ref;
    out += '\t';
    if (type == "s") {
      size_t index = 0;
      if (!parseIndex(value, shared.size(), index)) {
        badIndex = true;
        s.stop();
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
      s.stop();
    }
  }
  bool inSheetData = false, inRow = false;
};

Result<std::string> documentTextLimited(std::string_view xml, size_t limit) {
  if (xml.empty()) return fail("document_body_missing");
  DocumentHandler handler{{}, limit};
  XmlStream<DocumentHandler> stream(handler);
  if (!stream.parse(xml)) return fail("invalid_document_xml");
  return std::move(handler.out);
}

Result<std::string> spreadsheetTextLimited(const DocumentParts& parts, size_t limit) {
  std::vector<std::string> shared;
  if (auto it = parts.find("xl/sharedStrings.xml"); it != parts.end()) {
    SharedStringsHandler handler(shared);
    XmlStream<SharedStringsHandler> stream(handler);
    if (!stream.parse(it->second)) return fail("invalid_shared_strings");
  }
  std::vector<std::string_view> sheets;
  for (const auto& [name, bytes] : parts)
    if (name.starts_with("xl/worksheets/")) sheets.push_back(name);
  if (sheets.empty()) return fail("spreadsheet_missing");
  std::sort(sheets.begin(), sheets.end());
  std::string out =
      "XLSX stored cell values (formulas are cached, not recalculated; formatting is omitted).\n";
  for (std::string_view name : sheets) {
    const std::string& bytes = parts.find(name)->second;
    // The heading goes after a successful decode; the cells stream after it.
    std::string heading = "\n[" + std::string(name) + "]\n";
    size_t before = out.size() + heading.size();
    std::string cells;
    SheetHandler handler(shared, cells, limit > before ? limit - before : 0);
    XmlStream<SheetHandler> stream(handler);
    bool ok = stream.parse(bytes);
    if (handler.badIndex) return fail("invalid_shared_string_index");
    if (!ok) return fail("invalid_sheet_xml");
    out += heading;
    out += cells;
    if (handler.full || out.size() > limit) return out;
  }
  return out;
}

}  // namespace

bool textExtension(std::string_view path) {
  static constexpr std::string_view kText[] = {".txt", ".md", ".csv", ".json", ".tsv", ".log"};
  std::string ext = lowerExtension(path);
  return std::find(std::begin(kText), std::end(kText), ext) != std::end(kText);
}

Result<DocumentParts> archiveXML(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return fail("invalid_office_document");
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return fail("invalid_office_document");
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* z) { zip_discard(z); });
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || count > kMaxEntries) return fail("invalid_office_document");

  DocumentParts parts;
  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!rawName) continue;
    std::string_view name(rawName);
    if (!takenPart(name)) continue;
    if (parts.contains(name)) return fail("duplicate_document_part");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
      return fail("invalid_document_part");
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPart) return fail("expanded_document_too_large");
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) return fail("invalid_document_part");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fileGuard(file, zip_fclose);
    std::string part;
    // Sized from the declaration, grown only when the data runs past it.
    size_t initial = static_cast<size_t>(std::min<zip_uint64_t>(
        (st.valid & ZIP_STAT_SIZE) ? st.size + 1 : 65536, kMaxPart + 1));
    part.resize(std::max<size_t>(initial, 1));
    size_t have = 0;
    for (;;) {
      if (have == part.size()) {
        if (have > kMaxPart) break;
        part.resize(std::min<size_t>(kMaxPart + 1, have * 2));
      }
      zip_int64_t n = zip_fread(file, part.data() + have, part.size() - have);
      if (n < 0) return fail("expanded_document_too_large");
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (have > kMaxPart) return fail("expanded_document_too_large");
    // Data that inflates to another size than declared is damaged (or a
    // bomb that understates itself).
    if ((st.valid & ZIP_STAT_SIZE) && have != st.size) return fail("expanded_document_too_large");
    // The archive reader stops at the declared size without always checking
    // the data against its checksum; a part that inflates to more than it
    // declares must not pass as a shorter one.
    if (st.valid & ZIP_STAT_CRC) {
      uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(part.data()), have);
      if (crc != st.crc) return fail("expanded_document_too_large");
    }
    total += have;
    if (total > kMaxParts) return fail("expanded_document_too_large");
    part.resize(have);
    parts.emplace(std::string(name), std::move(part));
  }
  return parts;
}

Result<std::string> documentText(std::string_view xml) { return documentTextLimited(xml, kTextLimit); }
Result<std::string> documentTextUnbounded(std::string_view xml) {
  return documentTextLimited(xml, SIZE_MAX);
}
Result<std::string> spreadsheetText(const DocumentParts& parts) {
  return spreadsheetTextLimited(parts, kTextLimit);
}
Result<std::string> spreadsheetTextUnbounded(const DocumentParts& parts) {
  return spreadsheetTextLimited(parts, SIZE_MAX);
}

Result<std::string> readDocument(std::string_view path, std::string_view bytes) {
  if (textExtension(path)) {
    if (!isValidUtf8(bytes) || bytes.find('\0') != std::string_view::npos)
      return fail("utf8_text_required");
    return std::string(bytes);
  }
  std::string ext = lowerExtension(path);
  if (ext != ".docx" && ext != ".xlsx")
    return fail("supported_formats_txt_md_csv_json_tsv_log_docx_xlsx");
  auto parts = archiveXML(bytes);
  if (!parts) return fail(parts.error());
  if (ext == ".docx") {
    auto it = parts->find("word/document.xml");
    return documentText(it == parts->end() ? std::string_view() : std::string_view(it->second));
  }
  return spreadsheetText(*parts);
}

}  // namespace kestrune::files
