// Word documents: the paragraph text of "word/document.xml".
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "files/document_readers.h"
#include "files/xml_stream.h"
#include "files/zip_parts.h"

namespace kestrune::files::detail {
namespace {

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

// The document part of a Word file, handed to the parser as it arrives:
// re-cut into the reader's slices, the last slice held back until the part's
// end is known. Without a stop (a full parse) the part is instead inflated
// straight into the parser's buffer and parsed in one pass.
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

}  // namespace

Result<std::string> documentTextLimited(std::string_view xml, size_t limit) {
  if (xml.empty()) return fail("document_body_missing");
  DocumentHandler handler{{}, limit};
  handler.out.reserve(textCapacity(xml.size(), limit));
  XmlStream<DocumentHandler> stream(handler);
  if (!stream.parse(xml, limit == SIZE_MAX)) return fail("invalid_document_xml");
  return std::move(handler.out);
}

Result<std::string> readWordDocument(std::string_view bytes, size_t limit) {
  ScratchLease scratch;
  // Only the document part is parsed; the others are still inflated and
  // checked so that a damaged archive fails the same way.
  DocumentSink sink(scratch->slice.get(), limit);
  std::string_view error = walkParts(bytes, *scratch, sink);
  if (!error.empty()) return fail(std::string(error));
  return sink.text();
}

}  // namespace kestrune::files::detail
