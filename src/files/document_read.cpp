// Reading: text files pass through after a UTF-8 check, Word documents give
// their paragraph text and workbooks the stored value of every cell.
//
// Only the parts that are used are ever decompressed, each bounded on its
// declared and its actual size, and the XML readers stream tokens and stop
// soon after the text limit, so a hostile archive cannot make a read hold
// more than the limits allow.
#include <expat.h>
#include <zip.h>
#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "files/documents.h"

namespace kestrune::files {
namespace {

constexpr zip_int64_t kMaxEntries = 2048;
constexpr zip_uint64_t kMaxPart = 16777216;
constexpr zip_uint64_t kMaxParts = 33554432;

bool takenPart(std::string_view name) {
  return name == "word/document.xml" || name == "xl/sharedStrings.xml" ||
         (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml"));
}

// ---- checksums ----

// CRC-32 of at least 64 bytes, a multiple of 16, by carry-less multiplication
// folding four 128-bit lanes at a time (the published PCLMULQDQ method);
// `crc` is the pre-inverted register value.
__attribute__((target("pclmul,sse4.1"))) uint32_t crcFold(const unsigned char* buf, size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  while (len >= 64) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  for (__m128i next : {x2, x3, x4}) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// zlib's crc32_z, several times faster where the processor can fold: every
// inflated byte is summed, which otherwise costs a large share of a read.
uLong partCrc(uLong crc, const unsigned char* p, size_t n) {
  static const bool folding = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (folding && n >= 64) {
    size_t whole = n & ~size_t{15};
    crc = ~crcFold(p, whole, ~static_cast<uint32_t>(crc)) & 0xffffffffu;
    p += whole;
    n -= whole;
  }
  return n ? crc32_z(crc, p, n) : crc;
}

// ---- streaming XML ----

std::string_view localName(const XML_Char* name) {
  // One pass over the (short) qualified name: called for every element.
  const XML_Char* local = name;
  const XML_Char* p = name;
  for (; *p; ++p)
    if (*p == ':' && local == name) local = p + 1;
  return std::string_view(local, static_cast<size_t>(p - local));
}

// The parser's memory. A full parse hands the parser a whole part (up to
// 16 MiB) as its input buffer; fresh memory of that size costs more to touch
// than parsing it, so the one large block is kept per thread and re-used.
// Everything else, and every bounded read, uses plain malloc.
struct LargeBlock {
  void* ptr = nullptr;
  size_t capacity = 0;
  bool used = false;
  ~LargeBlock() { std::free(ptr); }
};
constexpr size_t kLargeBlock = 1 << 20;
thread_local LargeBlock largeBlock;

void* xmlMalloc(size_t n) {
  LargeBlock& block = largeBlock;
  if (n < kLargeBlock || block.used) return std::malloc(n);
  if (block.capacity < n) {
    std::free(block.ptr);
    block.ptr = std::malloc(n);
    block.capacity = block.ptr ? n : 0;
    if (!block.ptr) return nullptr;
  }
  block.used = true;
  return block.ptr;
}
void xmlFree(void* p) {
  LargeBlock& block = largeBlock;
  if (p && p == block.ptr) {
    block.used = false;
    return;
  }
  std::free(p);
}
void* xmlRealloc(void* p, size_t n) {
  LargeBlock& block = largeBlock;
  if (!p || p != block.ptr) return std::realloc(p, n);
  if (n <= block.capacity) return p;
  void* grown = std::malloc(n);
  if (!grown) return nullptr;
  std::memcpy(grown, p, block.capacity);
  block.used = false;
  return grown;
}
const XML_Memory_Handling_Suite kXmlMemory{&xmlMalloc, &xmlRealloc, &xmlFree};

// One Expat parser with the common refusals: no DOCTYPE (and so no custom
// entities), no external entities; the handler class receives the tokens.
template <class Handler>
class XmlStream {
 public:
  explicit XmlStream(Handler& handler) : handler_(handler) {
    parser_ = XML_ParserCreate_MM("UTF-8", &kXmlMemory, nullptr);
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

  // A bounded read feeds the parser slices of this size, and its stop check
  // after a token sees the character data as these slices cut it; data that
  // arrives in other pieces is re-cut to them.
  static constexpr size_t kSlice = 1 << 16;

  // True when the document was well-formed or the handler stopped early.
  // `whole` parses the bytes in one final pass: with no stop to reach, the
  // slices only cost time, as the parser tracks line and column positions
  // between non-final calls.
  bool parse(std::string_view bytes, bool whole) {
    if (bytes.empty() || whole) {
      feed(bytes.data(), bytes.size(), true);
    } else {
      while (!finished_) {
        size_t n = std::min(bytes.size(), kSlice);
        feed(bytes.data(), n, n == bytes.size());
        bytes.remove_prefix(n);
      }
    }
    return ok_;
  }

  // The parser's own buffer for `n` bytes of the document, to be filled and
  // then parsed in one final pass by parseBuffer; null without memory.
  char* buffer(size_t n) {
    if (n > static_cast<size_t>(INT_MAX)) return nullptr;
    return static_cast<char*>(XML_GetBuffer(parser_, static_cast<int>(n)));
  }
  void parseBuffer(size_t n) {
    if (finished_) return;
    settle(XML_ParseBuffer(parser_, static_cast<int>(n), XML_TRUE), true);
  }
  void fail() { finish(false); }

  // One slice of the document; `last` marks the end of the input. Slices
  // after the stream has finished (stopped early or failed) are ignored.
  void feed(const char* data, size_t n, bool last) {
    if (finished_) return;
    settle(XML_Parse(parser_, data, static_cast<int>(n), last ? XML_TRUE : XML_FALSE), last);
  }
  bool finished() const { return finished_; }
  bool ok() const { return ok_; }

  void stop() {
    if (!stopped_) XML_StopParser(parser_, XML_FALSE);
    stopped_ = true;
  }

 private:
  void refuse() {
    refused_ = true;
    stop();
  }
  void finish(bool ok) {
    finished_ = true;
    ok_ = ok;
  }
  void settle(XML_Status status, bool last) {
    if (status != XML_STATUS_OK) {
      finish(stopped_ && !refused_);
    } else if (stopped_) {
      finish(!refused_);
    } else if (last) {
      finish(true);
    }
  }
  static void onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->stopped_) return;
    s->handler_.start(*s, localName(name), attrs);
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->stopped_) return;
    s->handler_.end(*s, name);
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
  bool finished_ = false;
  bool ok_ = false;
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
  // End names are raw: most end handlers never look at them.
  void end(XmlStream<DocumentHandler>& s, const XML_Char* name) {
    if (textDepth) {
      if (depth == textDepth) textDepth = 0;
    } else if (localName(name) == "p") {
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

// Room for the text of a part of `size` bytes: the text is never longer than
// the XML it comes from, and a bounded read stops soon after the limit.
size_t textCapacity(size_t size, size_t limit) { return size <= limit ? size : limit + 4096; }

Result<std::string> documentTextLimited(std::string_view xml, size_t limit) {
  if (xml.empty()) return fail("document_body_missing");
  DocumentHandler handler{{}, limit};
  handler.out.reserve(textCapacity(xml.size(), limit));
  XmlStream<DocumentHandler> stream(handler);
  if (!stream.parse(xml, limit == SIZE_MAX)) return fail("invalid_document_xml");
  return std::move(handler.out);
}

// Part names with their bytes, in any order, names unique.
using PartViews = std::vector<std::pair<std::string_view, std::string_view>>;

Result<std::string> spreadsheetTextLimited(const PartViews& parts, size_t limit) {
  std::vector<std::string> shared;
  size_t sheetBytes = 0;
  std::vector<std::pair<std::string_view, std::string_view>> sheets;
  for (const auto& [name, bytes] : parts) {
    if (name == "xl/sharedStrings.xml") {
      SharedStringsHandler handler(shared);
      XmlStream<SharedStringsHandler> stream(handler);
      if (!stream.parse(bytes, limit == SIZE_MAX)) return fail("invalid_shared_strings");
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
    if (!stream.parse(bytes, limit == SIZE_MAX)) return fail("invalid_sheet_xml");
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

// ---- archive walking ----

// Inflated data arrives in pieces of this size; the buffer is re-used.
constexpr size_t kChunk = 1 << 18;

// Room for one part, filled by inflating into it.
struct PartBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

// Buffers a read keeps between calls on the same thread, since first use of
// fresh memory costs far more than the work done in it.
struct Scratch {
  std::unique_ptr<char[]> chunk;
  std::unique_ptr<char[]> slice;
  std::vector<PartBuffer> parts;  // workbook parts held for the second pass
};
// Parts kept for the next read only up to this total; a rare huge workbook
// gives its memory back.
constexpr size_t kKeptPartBytes = 8 << 20;

thread_local Scratch threadScratch;

// The thread's scratch for the duration of one read (a nested read on the
// same thread simply starts with empty buffers).
class ScratchLease {
 public:
  ScratchLease() : s_(std::move(threadScratch)) {
    if (!s_.chunk) s_.chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    if (!s_.slice) s_.slice = std::make_unique_for_overwrite<char[]>(XmlStream<DocumentHandler>::kSlice);
  }
  ~ScratchLease() {
    size_t kept = 0;
    std::erase_if(s_.parts, [&](PartBuffer& p) {
      p.size = 0;
      if (kept + p.capacity > kKeptPartBytes) return true;
      kept += p.capacity;
      return false;
    });
    threadScratch = std::move(s_);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() { return &s_; }

 private:
  Scratch s_;
};

// Receives a taken part's data as it inflates. `begin` returns false to have
// the part checked but not kept; `space` may offer the place the next data
// is inflated into (else it goes to the shared chunk buffer); `finish`
// follows only once the part passed every check.
struct PartSink {
  virtual ~PartSink() = default;
  virtual bool begin(std::string_view name, size_t declared) = 0;
  virtual std::pair<char*, size_t> space() { return {nullptr, 0}; }
  virtual void data(const char* bytes, size_t n) = 0;
  virtual void finish(size_t size) = 0;
};

std::uint16_t le16(std::string_view b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2))
                                                       << 16;
}
std::uint64_t le64(std::string_view b, size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4))
                                                       << 32;
}

// Where each entry's local header starts, read from the central directory in
// entry order. The archive reader takes only the name and extra field
// lengths from a local header before reading the data behind it, so a
// damaged header would otherwise go unnoticed.
class LocalHeaders {
 public:
  explicit LocalHeaders(std::string_view zip) : zip_(zip) { read(); }

  // True when entry i's local header lies inside the file, starts with its
  // signature and its name and extra field fit too.
  bool intact(zip_uint64_t i) const {
    if (i >= offsets_.size()) return false;
    std::uint64_t at = offsets_[i];
    if (at > zip_.size() || zip_.size() - at < 30) return false;
    if (le32(zip_, at) != 0x04034b50u) return false;
    std::uint64_t rest = zip_.size() - at - 30;
    return std::uint64_t{le16(zip_, at + 26)} + le16(zip_, at + 28) <= rest;
  }

 private:
  bool fits(std::uint64_t at, std::uint64_t n) const {
    return at <= zip_.size() && zip_.size() - at >= n;
  }

  void read() {
    constexpr size_t kEnd = 22;
    if (zip_.size() < kEnd) return;
    // The end record is the last one whose directory lies before it.
    size_t lowest = zip_.size() - kEnd > 65535 ? zip_.size() - kEnd - 65535 : 0;
    for (size_t at = zip_.size() - kEnd + 1; at-- > lowest;) {
      if (le32(zip_, at) != 0x06054b50u) continue;
      std::uint64_t entries = le16(zip_, at + 10);
      std::uint64_t size = le32(zip_, at + 12);
      std::uint64_t offset = le32(zip_, at + 16);
      // A Zip64 end record, found through its locator just before this one.
      if (at >= 20 && le32(zip_, at - 20) == 0x07064b50u) {
        std::uint64_t record = le64(zip_, at - 20 + 8);
        if (!fits(record, 56) || le32(zip_, record) != 0x06064b50u) continue;
        entries = le64(zip_, record + 32);
        size = le64(zip_, record + 40);
        offset = le64(zip_, record + 48);
      }
      if (offset > at || size > at - offset) continue;
      walk(offset, entries);
      return;
    }
  }

  void walk(std::uint64_t at, std::uint64_t entries) {
    for (std::uint64_t k = 0; k < entries; ++k) {
      if (!fits(at, 46) || le32(zip_, at) != 0x02014b50u) return;
      std::uint64_t nameLen = le16(zip_, at + 28), extraLen = le16(zip_, at + 30),
                    commentLen = le16(zip_, at + 32);
      if (!fits(at + 46, nameLen + extraLen + commentLen)) return;
      std::uint64_t offset = le32(zip_, at + 42);
      if (offset == 0xffffffffu) {
        // The Zip64 extra field holds, in order, whichever of the sizes and
        // the offset did not fit in 32 bits.
        std::uint64_t p = at + 46 + nameLen, end = p + extraLen;
        bool found = false;
        while (!found && end - p >= 4) {
          std::uint16_t id = le16(zip_, p), len = le16(zip_, p + 2);
          if (end - p - 4 < len) return;
          if (id == 0x0001) {
            std::uint64_t field = p + 4;
            if (le32(zip_, at + 24) == 0xffffffffu) field += 8;
            if (le32(zip_, at + 20) == 0xffffffffu) field += 8;
            if (field + 8 > p + 4 + len) return;
            offset = le64(zip_, field);
            found = true;
          }
          p += 4 + std::uint64_t{len};
        }
        if (!found) return;
      }
      offsets_.push_back(offset);
      at += 46 + nameLen + extraLen + commentLen;
    }
  }

  std::string_view zip_;
  std::vector<std::uint64_t> offsets_;
};

// Walks the archive in entry order, inflating every taken part with all the
// limits and checks, and hands each part's data to the sink. Returns the
// error code, or an empty string.
std::string_view walkParts(std::string_view bytes, char* chunk, PartSink& sink) {
  // The archive reader takes an empty file for an empty archive.
  if (bytes.empty()) return "invalid_office_document";
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return "invalid_office_document";
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return "invalid_office_document";
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* z) { zip_discard(z); });
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || count > kMaxEntries) return "invalid_office_document";

  std::set<std::string, std::less<>> taken;
  zip_uint64_t total = 0;
  std::optional<LocalHeaders> headers;  // read once a taken part needs them
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!rawName) continue;
    std::string_view name(rawName);
    if (!takenPart(name)) continue;
    if (!taken.emplace(name).second) return "duplicate_document_part";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
      return "invalid_document_part";
    bool sized = st.valid & ZIP_STAT_SIZE;
    if (sized && st.size > kMaxPart) return "expanded_document_too_large";
    if (!headers) headers.emplace(bytes);
    if (!headers->intact(static_cast<zip_uint64_t>(i))) return "invalid_document_part";
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) return "invalid_document_part";
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fileGuard(file, zip_fclose);
    bool keep = sink.begin(name, sized ? static_cast<size_t>(st.size) : 0);
    // At most one byte past the part limit is read: enough to tell that the
    // part is too large.
    size_t have = 0;
    uLong crc = crc32_z(0L, Z_NULL, 0);
    while (have <= kMaxPart) {
      auto [into, room] = keep ? sink.space() : std::pair<char*, size_t>{};
      if (!into) {
        into = chunk;
        room = kChunk;
      }
      // Pieces of cache size, so the sum and the parser find them in cache.
      size_t want = std::min({room, kChunk, kMaxPart + 1 - have});
      zip_int64_t n = zip_fread(file, into, want);
      if (n < 0) return "expanded_document_too_large";
      if (n == 0) break;
      // Summed while the data is still in cache.
      crc = partCrc(crc, reinterpret_cast<const unsigned char*>(into), static_cast<size_t>(n));
      have += static_cast<size_t>(n);
      if (keep) sink.data(into, static_cast<size_t>(n));
    }
    if (have > kMaxPart) return "expanded_document_too_large";
    // Data that inflates to another size than declared is damaged (or a
    // bomb that understates itself).
    if (sized && have != st.size) return "expanded_document_too_large";
    // The archive reader stops at the declared size without always checking
    // the data against its checksum; a part that inflates to more than it
    // declares must not pass as a shorter one.
    if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) return "expanded_document_too_large";
    total += have;
    if (total > kMaxParts) return "expanded_document_too_large";
    if (keep) sink.finish(have);
  }
  return {};
}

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

// The document part of a Word file, parsed as it inflates: re-cut into the
// reader's slices, the last slice held back until the part's end is known.
// Without a stop (a full parse) the part is instead inflated straight into
// the parser's buffer and parsed in one pass.
struct DocumentSink final : PartSink {
  static constexpr size_t kSlice = XmlStream<DocumentHandler>::kSlice;
  DocumentSink(char* sliceBuffer, size_t limit) : slice(sliceBuffer), handler{{}, limit} {}
  char* slice;
  size_t held = 0;
  DocumentHandler handler;
  XmlStream<DocumentHandler> stream{handler};
  char* whole = nullptr;  // the parser's buffer for a one-pass parse
  size_t declared = 0;
  size_t filled = 0;
  size_t size = 0;
  bool seen = false;

  bool begin(std::string_view name, size_t declaredSize) override {
    if (name != "word/document.xml") return false;
    declared = declaredSize;
    handler.out.reserve(textCapacity(declared, handler.limit));
    if (handler.limit == SIZE_MAX && declared > 0) {
      whole = stream.buffer(declared);
      if (!whole) stream.fail();
    }
    return true;
  }
  std::pair<char*, size_t> space() override {
    if (whole && filled < declared) return {whole + filled, declared - filled};
    return {nullptr, 0};
  }
  void data(const char* bytes, size_t n) override {
    if (whole) {
      // Data past the declared size lands elsewhere and fails the part.
      if (bytes == whole + filled) filled += n;
      return;
    }
    while (n && !stream.finished()) {
      if (held == kSlice) {
        stream.feed(slice, kSlice, false);
        held = 0;
      } else if (held == 0 && n > kSlice) {
        // More follows in this piece, so this slice is not the last.
        stream.feed(bytes, kSlice, false);
        bytes += kSlice;
        n -= kSlice;
      } else {
        size_t k = std::min(n, kSlice - held);
        std::memcpy(slice + held, bytes, k);
        held += k;
        bytes += k;
        n -= k;
      }
    }
  }
  void finish(size_t partSize) override {
    seen = true;
    size = partSize;
    if (!size) return;
    if (whole)
      stream.parseBuffer(size);
    else
      stream.feed(slice, held, true);
  }
  Result<std::string> text() {
    if (!seen || size == 0) return fail("document_body_missing");
    if (!stream.ok()) return fail("invalid_document_xml");
    return std::move(handler.out);
  }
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

Result<std::string> readDocumentLimited(std::string_view path, std::string_view bytes, size_t limit) {
  if (textExtension(path)) {
    if (!isValidUtf8(bytes) || bytes.find('\0') != std::string_view::npos)
      return fail("utf8_text_required");
    return std::string(bytes);
  }
  std::string ext = lowerExtension(path);
  if (ext != ".docx" && ext != ".xlsx")
    return fail("supported_formats_txt_md_csv_json_tsv_log_docx_xlsx");
  ScratchLease scratch;
  if (ext == ".docx") {
    // Only the document part is parsed, and as it inflates; the others are
    // still inflated and checked so that a damaged archive fails the same way.
    DocumentSink sink(scratch->slice.get(), limit);
    std::string_view error = walkParts(bytes, scratch->chunk.get(), sink);
    if (!error.empty()) return fail(std::string(error));
    return sink.text();
  }
  WorkbookSink sink(scratch->parts);
  std::string_view error = walkParts(bytes, scratch->chunk.get(), sink);
  if (!error.empty()) return fail(std::string(error));
  return spreadsheetTextLimited(sink.views(), limit);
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
  std::string_view error = walkParts(bytes, scratch->chunk.get(), sink);
  if (!error.empty()) return fail(std::string(error));
  return std::move(sink.parts);
}

Result<std::string> documentText(std::string_view xml) { return documentTextLimited(xml, kTextLimit); }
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
