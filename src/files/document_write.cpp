// Writing: plain text as given, CSV normalised and guarded against formula
// injection, Word and workbook files as minimal Office Open XML packages.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "files/documents.h"

namespace kestrune::files {
namespace {

// Both limits hold for workbooks alone: writeDocument passes kMaxRecords to readCsv and checks
// kMaxColumns afterwards, while a .csv is read with SIZE_MAX. The widest row allowed, 256 fields,
// ends in column IV.
constexpr size_t kMaxRecords = 10000;
constexpr size_t kMaxColumns = 256;

using Record = std::vector<std::string>;

// ---- CSV ----

// Reads lines the way common CSV readers do: a CR LF line end becomes LF, a
// CR just before the end of input is dropped.
class LineReader {
 public:
  // The text is viewed, not copied, so it must outlive the reader.
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool next(std::string& line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line.assign(rest_);
      rest_ = {};
      // Input that ends in a lone CR can leave an empty line here and still return true. readCsv
      // then skips it as blank, or fails if a quoted field is still open.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // The LF stays on the line, so a caller can tell a terminated line from one cut off by the end
    // of input. Only one CR goes: "a\r\r\n" becomes "a\r\n".
    line.assign(rest_.substr(0, nl + 1));
    rest_.remove_prefix(nl + 1);
    if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      line.erase(line.size() - 2, 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

size_t newlineLength(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Comma-separated records with quoted fields; every record must have as many
// fields as the first. Fails on a stray or unterminated quote.
Result<std::vector<Record>> readCsv(std::string_view text, size_t maxRecords, bool* tooMany) {
  std::vector<Record> records;
  LineReader reader(text);
  std::string lineBuf;
  size_t fieldsPerRecord = 0;
  if (tooMany) *tooMany = false;
  for (;;) {
    // Skip empty lines.
    bool got = false;
    while ((got = reader.next(lineBuf))) {
      if (lineBuf.size() != newlineLength(lineBuf)) break;
    }
    if (!got) break;
    // The view walks through lineBuf and moves on to owned once a quoted field runs over a line
    // end. Both buffers therefore have to live until the whole record is parsed.
    std::string_view line = lineBuf;
    std::string owned;  // holds continuation lines of a quoted field
    Record record;
    for (;;) {
      // An empty rest counts as an unquoted field, so "a," at the end of input still gives two
      // fields, the second one empty.
      if (line.empty() || line.front() != '"') {
        size_t comma = line.find(',');
        std::string_view field =
            comma == std::string_view::npos ? line.substr(0, line.size() - newlineLength(line))
                                            : line.substr(0, comma);
        // A quote is allowed only as the first character of a field, so a"b fails, and so does a
        // quoted field with a space before it.
        if (field.find('"') != std::string_view::npos) return fail("bare quote");
        record.emplace_back(field);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
        continue;
      }
      // Quoted field.
      line.remove_prefix(1);
      std::string field;
      bool nextField = false;
      // Each turn handles the text up to the next quote. For "a""b",c the first turn adds a and,
      // seeing a doubled quote, one quote character; the second adds b, meets the comma and asks
      // for another field.
      for (;;) {
        size_t quote = line.find('"');
        if (quote != std::string_view::npos) {
          field.append(line.substr(0, quote));
          line.remove_prefix(quote + 1);
          if (!line.empty() && line.front() == '"') {
            field += '"';
            line.remove_prefix(1);
          } else if (!line.empty() && line.front() == ',') {
            line.remove_prefix(1);
            // The comma promises one more field, even when nothing but the line end follows it.
            nextField = true;
            break;
          } else if (line.size() == newlineLength(line)) {
            break;
          } else {
            return fail("extraneous or missing \" in quoted-field");
          }
        } else if (!line.empty()) {
          // No quote is left on this line, so all of it, line end included, belongs to the field.
          // It must be appended before the next read, because line may point into owned, which
          // that read overwrites. A CR LF inside quotes reaches the field as LF.
          field.append(line);
          if (!reader.next(owned)) return fail("extraneous or missing \" in quoted-field");
          line = owned;
        } else {
          return fail("extraneous or missing \" in quoted-field");
        }
      }
      record.push_back(std::move(field));
      if (!nextField) break;
    }
    if (records.empty())
      fieldsPerRecord = record.size();
    else if (record.size() != fieldsPerRecord)
      return fail("wrong number of fields");
    // Checked before the push, so exactly maxRecords records pass and the next one fails. A
    // heading row counts like any other, and skipped blank lines do not.
    if (records.size() >= maxRecords) {
      if (tooMany) *tooMany = true;
      return fail("too many records");
    }
    records.push_back(std::move(record));
  }
  return records;
}

// White space as the CSV writer judges a leading character.
bool leadingSpace(std::string_view field) {
  if (field.empty()) return false;
  unsigned char c = static_cast<unsigned char>(field.front());
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // Past ASCII the first character is decoded by hand. For the bytes C2 A0, (0x02 << 6) | 0x20
  // gives 0xA0, the no-break space. Four-byte characters return false, as every code point in the
  // list below fits in three bytes.
  size_t len = utf8SequenceLength(field);
  if (len == 0) return false;
  std::uint32_t cp = 0;
  if (len == 2)
    cp = ((c & 0x1F) << 6) | (field[1] & 0x3F);
  else if (len == 3)
    cp = ((c & 0x0F) << 12) | ((field[1] & 0x3F) << 6) | (field[2] & 0x3F);
  else
    return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A field of just \. is the end-of-data mark of PostgreSQL's COPY, and quoting keeps it plain
  // data there.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return leadingSpace(field);
}

std::string writeCsv(const std::vector<Record>& records) {
  std::string out;
  for (const auto& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) out += ',';
      const std::string& field = record[i];
      if (!needsQuotes(field)) {
        out += field;
        continue;
      }
      out += '"';
      for (char c : field) {
        // A quote inside a quoted field is doubled, the form readCsv turns back into one.
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    // Every record ends in LF, the last one too, whatever line ends the input had.
    out += '\n';
  }
  return out;
}

// A field that a spreadsheet would take for a formula gets a leading apostrophe.
void guardFormula(std::string& field) {
  // Leading blanks are looked past, but the apostrophe goes to the very front: " =1" becomes "'
  // =1". The test sees only the first character, so a plain -5 also becomes '-5. A field that is
  // empty or all blanks stays as it is.
  size_t i = field.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return;
  char c = field[i];
  if (c == '=' || c == '+' || c == '-' || c == '@') field.insert(0, 1, '\'');
}

// ---- packages ----

std::string columnLetters(size_t n) {
  std::string out;
  while (n > 0) {
    // Letters run from 1 to 26 with no zero digit, hence the decrement before each division. For
    // 28, n drops to 27, giving B and leaving 1; that drops to 0, giving A, so the result is AB.
    // For 26 the result is Z.
    --n;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

// The bytes are read low first and without a bounds check, so callers must make sure that at + 1
// lies inside the view, or at + 3 for le32.
std::uint32_t le16(std::string_view b, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The archive writer always stamps a modification time; packages carry none,
// so the DOS time and date of every local and central header are cleared.
Result<void> clearTimes(std::string& zip) {
  constexpr size_t kEndSize = 22;
  if (zip.size() < kEndSize) return fail("zip: archive too short");
  // The end record sits at the tail of an archive, so the search runs backwards. It holds the
  // entry count at offset 10 and the start of the central directory at offset 16.
  size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + kEndSize > zip.size()) return fail("zip: no end record");
  size_t count = le16(zip, end + 10);
  size_t p = le32(zip, end + 16);
  for (size_t i = 0; i < count; ++i) {
    // The fixed 46 bytes must fit before any field is read, and the signature shows that the walk
    // is still in step with the headers.
    if (p + 46 > zip.size() || le32(zip, p) != 0x02014b50) return fail("zip: bad central header");
    size_t local = le32(zip, p + 42);
    if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50) return fail("zip: bad local header");
    // Time and date take two bytes each and lie side by side, at offset 12 in a central header and
    // at offset 10 in a local one. Overwriting in place moves nothing, so the stored offsets stay
    // right.
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(p + 12), 4, '\0');
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    // Name, extra field and comment follow the fixed part, with their lengths at 28, 30 and 32. A
    // 19-byte name with no extra field or comment moves p on by 65.
    p += 46 + le16(zip, p + 28) + le16(zip, p + 30) + le16(zip, p + 32);
  }
  return {};
}

struct Part {
  const char* name;
  std::string data;
};

// Builds the archive in memory: the parts are added, zip_close writes them into sink, and sink is
// then opened again and read back into a string. The parts are lent, not copied, so they must stay
// alive and unchanged until zip_close returns.
Result<std::string> package(const std::vector<Part>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!sink) {
    // The message belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  // An archive that closes well drops its reference to the source. This extra one, released by
  // sinkGuard, keeps the written bytes readable afterwards.
  zip_source_keep(sink);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> sinkGuard(sink, zip_source_free);
  zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  zip_error_fini(&error);
  // For failures while the archive is open. The text is copied first, as zip_discard frees the
  // archive that owns it.
  auto archiveError = [&]() {
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    return fail(message);
  };
  for (const auto& part : parts) {
    // The final 0 tells libzip not to free the buffer, which stays owned by the part.
    zip_source_t* src = zip_source_buffer(archive, part.data.data(), part.data.size(), 0);
    if (!src) return archiveError();
    zip_int64_t index = zip_file_add(archive, part.name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Only a successful zip_file_add takes over the source; after a failure it is still ours to
      // free.
      zip_source_free(src);
      return archiveError();
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0) return archiveError();
  }
  // Compression and writing happen here, not in the loop above. A failed close leaves the archive
  // open, so it still has to be discarded.
  if (zip_close(archive) != 0) return archiveError();

  if (zip_source_open(sink) != 0) return fail(zip_error_strerror(zip_source_error(sink)));
  zip_stat_t st;
  zip_stat_init(&st);
  std::string out;
  // The size only saves reallocations; if it is not known, the loop below still reads to the end.
  if (zip_source_stat(sink, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(sink, buf, sizeof buf);
    if (n < 0) {
      std::string message = zip_error_strerror(zip_source_error(sink));
      zip_source_close(sink);
      return fail(message);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(sink);
  // This must follow the read-back, since the headers exist only in the finished bytes.
  if (auto cleared = clearTimes(out); !cleared) return fail(cleared.error());
  return out;
}

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kRelationshipsDefaults =
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";

// Each relationships part made here holds one entry, so the fixed rId1 is unique in it. The
// workbook part refers to its sheet by that same id. The arguments go in unescaped and must
// already be valid attribute text.
std::string relationships(const char* type, const char* target) {
  return std::string(kXmlDeclaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" +
         type + "\" Target=\"" + target + "\"/></Relationships>";
}

constexpr const char* kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// Each LF starts a new paragraph: "a\nb" gives two, "a\n" gives two with the second empty, and
// empty content gives a single empty one. A CR before the LF stays in the line and is written as a
// character reference.
Result<std::string> wordPackage(std::string_view content) {
  std::string doc = std::string(kXmlDeclaration) +
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                    "2006/main\"><w:body>";
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    doc += "<w:p><w:r><w:t xml:space=\"preserve\">";
    doc += escaped(line);
    doc += "</w:t></w:r></w:p>";
    if (nl == std::string_view::npos) break;
    // After a final LF start equals the content's size, which substr still accepts, giving the
    // empty last line.
    start = nl + 1;
  }
  doc += "</w:body></w:document>";
  std::vector<Part> parts;
  parts.push_back({"[Content_Types].xml",
                   std::string(kXmlDeclaration) +
                       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                       "content-types\">" +
                       kRelationshipsDefaults +
                       "<Override PartName=\"/word/document.xml\" "
                       "ContentType=\"application/"
                       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                       "</Types>"});
  parts.push_back({"_rels/.rels", relationships(kOfficeDocumentType, "word/document.xml")});
  parts.push_back({"word/document.xml", std::move(doc)});
  return package(parts);
}

// Each field becomes an inline string, so no shared strings part is needed and =1+1 or 007 stays
// text rather than becoming a formula or a number. That is why the fields are not passed through
// guardFormula as they are for CSV.
Result<std::string> workbookPackage(const std::vector<Record>& records) {
  std::string sheet = std::string(kXmlDeclaration) +
                      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                      "main\"><sheetData>";
  for (size_t r = 0; r < records.size(); ++r) {
    std::string row = std::to_string(r + 1);
    sheet += "<row r=\"" + row + "\">";
    for (size_t c = 0; c < records[r].size(); ++c) {
      sheet += "<c r=\"";
      // Cell references count from 1 in both directions, so r = 0 and c = 27 give AB1.
      sheet += columnLetters(c + 1);
      sheet += row;
      sheet += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
      sheet += escaped(records[r][c]);
      sheet += "</t></is></c>";
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  std::vector<Part> parts;
  parts.push_back(
      {"[Content_Types].xml",
       std::string(kXmlDeclaration) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" +
           kRelationshipsDefaults +
           "<Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "</Types>"});
  parts.push_back({"_rels/.rels", relationships(kOfficeDocumentType, "xl/workbook.xml")});
  parts.push_back(
      {"xl/workbook.xml",
       std::string(kXmlDeclaration) +
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<sheets><sheet name=\"Report\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"});
  // The target is relative to the folder of the workbook part, so it names
  // xl/worksheets/sheet1.xml.
  parts.push_back(
      {"xl/_rels/workbook.xml.rels",
       relationships("http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet",
                     "worksheets/sheet1.xml")});
  parts.push_back({"xl/worksheets/sheet1.xml", std::move(sheet)});
  return package(parts);
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        // Tab, LF and CR are written as references because an XML parser would otherwise turn them
        // into spaces in attribute values, and CR into LF in text.
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          // XML 1.0 cannot hold the other control characters even as references, so each becomes
          // U+FFFD.
          if (c < 0x20)
            out += "\xEF\xBF\xBD";
          else
            out += static_cast<char>(c);
      }
      ++pos;
      continue;
    }
    size_t len = utf8SequenceLength(text.substr(pos));
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // not a character at all
      // Moving on by a single byte lets a valid character right after the bad byte still be found.
      ++pos;
      continue;
    }
    std::string_view seq = text.substr(pos, len);
    // These are U+FFFE and U+FFFF, valid UTF-8 but not allowed in XML 1.0.
    if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF")
      out += "\xEF\xBF\xBD";
    else
      out += seq;
    pos += len;
  }
  return out;
}

Result<std::string> writeDocument(std::string_view path, std::string_view content) {
  // NUL is valid UTF-8, so it needs a test of its own.
  if (!isValidUtf8(content) || content.find('\0') != std::string_view::npos)
    return fail("utf8_text_required");
  std::string ext = lowerExtension(path);
  if (textExtension(path)) {
    if (ext != ".csv") return std::string(content);
    auto records = readCsv(content, SIZE_MAX, nullptr);
    if (!records) return fail("invalid_csv");
    // The guard runs on parsed fields, so quotes in the input cannot hide a formula, and writeCsv
    // then quotes afresh: "a","=1" comes out as a,'=1 with no quotes.
    for (auto& record : *records)
      for (auto& field : record) guardFormula(field);
    return writeCsv(*records);
  }
  if (ext == ".docx") return wordPackage(content);
  if (ext == ".xlsx") {
    auto records = readCsv(content, kMaxRecords, nullptr);
    if (!records) return fail("xlsx_content_must_be_csv");
    for (const auto& record : *records)
      if (record.size() > kMaxColumns) return fail("too_many_columns");
    return workbookPackage(*records);
  }
  return fail("output_format_not_supported");
}

}  // namespace kestrune::files
