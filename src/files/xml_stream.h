// One streaming XML reader for the document parts: Expat with the refusals
// every part shares, handing tokens to a handler class.
#pragma once

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string_view>

namespace kestrune::files::detail {

inline std::string_view localName(const XML_Char* name) {
  // One pass over the (short) qualified name: called for every element.
  const XML_Char* local = name;
  const XML_Char* p = name;
  for (; *p; ++p)
    if (*p == ':' && local == name) local = p + 1;
  return std::string_view(local, static_cast<size_t>(p - local));
}

// The parser's memory (see xml_stream.cpp).
extern const XML_Memory_Handling_Suite kXmlMemory;

// The slices a bounded read feeds the parser.
inline constexpr size_t kXmlSlice = 1 << 16;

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
  static constexpr size_t kSlice = kXmlSlice;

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

}  // namespace kestrune::files::detail
