/*
 * Reads and writes the runtime's JSON messages and splits a byte stream into them. Bytes enter
 * through feed; next calls track, which finds the end of a top-level object by counting brackets,
 * and hands that span to decodeObject. There a Scanner validates the whole span first, and a
 * second walk then fills the fields, keeping some as raw JSON text. The buffer positions and
 * bracket state persist between calls, so a message may arrive in pieces, and a failure is final
 * for the decoder. encodeMessage goes the other way, leaving out empty fields.
 */
#include "runtime/message.h"

#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/utf8.h"

namespace kestrune::runtime {

namespace {

// The scanner recurses once per nesting level; 512 levels stay far inside the
// smallest thread stack the desktop runs on (1 MiB on Windows, less per frame
// than under the sanitizers), while no message of the runtime nests that deep.
constexpr int kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A validating JSON reader over one complete text that reports where values
// begin and end, so raw fields can be kept byte for byte.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Gives NUL at the end so callers can test without a bounds check; a real NUL byte looks the
  // same, and atEnd tells them apart.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }

  bool value(int depth = 0) {
    // The outermost value has depth 0 and objects and arrays pass depth + 1, so a value at depth
    // 513 is refused.
    if (depth > kMaxDepth) return bad("exceeded max depth");
    skipSpace();
    if (atEnd()) return bad("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(nullptr);
        return bad(std::string("invalid character '") + c + "' looking for beginning of value");
    }
  }

  // Reads a string at pos_; decoded text goes to out when given.
  bool string(std::string* out) {
    if (peek() != '"') return bad("expected string");
    ++pos_;
    std::string raw;
    while (true) {
      if (atEnd()) return bad("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return bad("invalid character in string literal");
      if (c != '\\') {
        if (out) raw.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return bad("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': if (out) raw.push_back(e); break;
        case 'b': if (out) raw.push_back('\b'); break;
        case 'f': if (out) raw.push_back('\f'); break;
        case 'n': if (out) raw.push_back('\n'); break;
        case 'r': if (out) raw.push_back('\r'); break;
        case 't': if (out) raw.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A high surrogate is joined with a low one that follows: D83D and DE00 give 10000 + (3D
          // << 10) + 200 = 1F600 in hexadecimal.
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands alone
            }
          }
          // Only unpaired surrogates remain in this range, as a joined pair is at least 10000
          // hexadecimal; they become the replacement character.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          if (out) appendUtf8(raw, cp);
          break;
        }
        default: return bad("invalid escape in string literal");
      }
    }
    // Assigned only once the closing quote is found, so a failed read leaves out untouched.
    if (out) *out = toValidUtf8(raw);
    return true;
  }

  // Reads a number; with isInt, tells whether it is a whole-number literal
  // (no fraction or exponent) that fits in int64, and its value.
  bool number(std::int64_t* intValue, bool* isInt = nullptr) {
    size_t begin = pos_;
    bool plain = true;
    if (peek() == '-') ++pos_;
    // A leading 0 ends the whole part, so in 01 the 1 is left over for the caller to refuse.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return bad("invalid character in numeric literal");
    }
    if (peek() == '.') {
      plain = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return bad("invalid character after decimal point");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      plain = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return bad("invalid character in exponent");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (isInt) {
      *isInt = false;
      if (plain && intValue) {
        std::int64_t v = 0;
        // from_chars reports an error beyond int64, so 9223372036854775808 is well-formed JSON but
        // leaves isInt false. So do 1.0 and 1e3, since plain is false for them.
        auto r = std::from_chars(s_.data() + begin, s_.data() + pos_, v);
        if (r.ec == std::errc() && r.ptr == s_.data() + pos_) {
          *intValue = v;
          *isInt = true;
        }
      }
    }
    return true;
  }

  bool bad(std::string text) {
    // The first message is kept, as the innermost failure is recorded before the outer calls
    // return.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

 private:
  bool object(int depth) {
    ++pos_;
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      // After a comma this expects another key, so a trailing comma as in {"a":1,} fails here.
      if (!string(nullptr)) return false;
      skipSpace();
      if (peek() != ':') return bad("expected ':' after object key");
      ++pos_;
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return bad(atEnd() ? "unexpected end of JSON input" : "expected ',' or '}' in object");
    }
  }

  bool array(int depth) {
    ++pos_;
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return bad(atEnd() ? "unexpected end of JSON input" : "expected ',' or ']' in array");
    }
  }

  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (s_.substr(pos_, n) != word) return bad("invalid literal");
    pos_ += n;
    return true;
  }

  bool hex4(unsigned& cp) {
    if (pos_ + 4 > s_.size()) return bad("invalid escape in string literal");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
      else return bad("invalid escape in string literal");
    }
    return true;
  }

  // Expects a code point without surrogates, which string has replaced by then. Example: 20AC
  // hexadecimal takes the three-byte branch and gives E2 82 AC.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// Pid is the one key that has neither a string slot nor a raw slot. decodeObject treats such a
// field as pid, so a new key needs an entry in the table and in one of the slot functions.
enum class Field { None, Id, Event, ThreadId, TaskId, Result, Error, Data, Frame, Status,
                   SyncState, Pid, Stream, Content, ToolCallId, Artifacts };

// Keys match like the lenient record decoders of our peers: exact, or
// differing only in ASCII letter case.
Field fieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> table[] = {
      {"id", Field::Id},           {"event", Field::Event},
      {"thread_id", Field::ThreadId}, {"task_id", Field::TaskId},
      {"result", Field::Result},   {"error", Field::Error},
      {"data", Field::Data},       {"frame", Field::Frame},
      {"status", Field::Status},   {"sync_state", Field::SyncState},
      {"pid", Field::Pid},         {"stream", Field::Stream},
      {"content", Field::Content}, {"tool_call_id", Field::ToolCallId},
      {"artifacts", Field::Artifacts}};
  for (const auto& [name, field] : table)
    if (asciiEqualFold(key, name)) return field;
  return Field::None;
}

std::string* stringSlot(Message& m, Field f) {
  switch (f) {
    case Field::Id: return &m.id;
    case Field::Event: return &m.event;
    case Field::ThreadId: return &m.threadId;
    case Field::TaskId: return &m.taskId;
    case Field::Error: return &m.error;
    case Field::Status: return &m.status;
    case Field::SyncState: return &m.syncState;
    case Field::Stream: return &m.stream;
    case Field::Content: return &m.content;
    case Field::ToolCallId: return &m.toolCallId;
    default: return nullptr;
  }
}

std::string* rawSlot(Message& m, Field f) {
  switch (f) {
    case Field::Result: return &m.result;
    case Field::Data: return &m.data;
    case Field::Frame: return &m.frame;
    case Field::Artifacts: return &m.artifacts;
    default: return nullptr;
  }
}

// Decodes one complete top-level object into a message. Type errors are
// failures: a field of the wrong type means the peer does not speak our protocol.
Result<void> decodeObject(std::string_view text, Message& m) {
  {
    Scanner check(text);
    check.skipSpace();
    if (check.peek() != '{') return fail("cannot unmarshal non-object into Message");
    // Validate the whole value first, so raw spans below are known to be sound.
    if (!check.value()) return fail(check.error());
  }
  // The validation above guarantees an opening brace, so this loop needs no bounds check, and the
  // scans below need no check of their results.
  size_t p = 0;
  while (isSpace(text[p])) ++p;
  ++p;  // '{'
  auto skipWs = [&](size_t q) {
    while (q < text.size() && isSpace(text[q])) ++q;
    return q;
  };
  p = skipWs(p);
  if (p < text.size() && text[p] == '}') return {};
  while (true) {
    p = skipWs(p);
    Scanner keyScan(text.substr(p));
    // The key is decoded before matching, so one written with escapes still finds its field.
    std::string key;
    keyScan.string(&key);
    p += keyScan.pos();
    p = skipWs(p);
    ++p;  // ':'
    p = skipWs(p);
    Scanner valScan(text.substr(p));
    size_t valBegin = p;
    Field f = fieldOf(key);
    char c = text[p];
    if (f == Field::None) {
      valScan.value();
    } else if (std::string* str = stringSlot(m, f)) {
      if (c == '"') {
        valScan.string(str);
      } else if (c == 'n') {
        valScan.value();  // null leaves the field as it is
      } else {
        return fail("cannot unmarshal non-string into Go struct field Message." + key);
      }
    } else if (std::string* raw = rawSlot(m, f)) {
      // Raw fields keep the exact bytes, and a null is stored as the text null, unlike in the
      // string and pid fields. A repeated key overwrites the earlier value.
      valScan.value();
      *raw = std::string(text.substr(valBegin, valScan.pos()));
    } else {  // pid
      if (c == 'n') {
        valScan.value();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::int64_t v = 0;
        bool isInt = false;
        valScan.number(&v, &isInt);
        if (!isInt) return fail("cannot unmarshal number into Go struct field Message.pid of type int");
        m.pid = v;
      } else {
        return fail("cannot unmarshal non-number into Go struct field Message.pid of type int");
      }
    }
    p = valBegin + valScan.pos();
    p = skipWs(p);
    if (p < text.size() && text[p] == ',') {
      ++p;
      continue;
    }
    return {};  // '}'
  }
}

// Expects valid JSON and copies it without the white space outside strings. Strings keep their own
// escapes; with html, the characters <, > and & are written as escapes too.
void appendCompact(std::string& out, std::string_view text, bool html) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      // The escaped character is taken along, so \" does not end the string.
      if (i + 1 < text.size()) out.push_back(text[++i]);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      continue;
    }
    if (html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; masking with FE lets one test match both last
    // bytes. They are escaped whatever html says.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace

Result<void> validateJson(std::string_view text) {
  Scanner s(text);
  if (!s.value()) return fail(s.error());
  // The scanner stops after one value, so anything but white space behind it must be refused here.
  s.skipSpace();
  if (!s.atEnd()) return fail("invalid character after top-level value");
  return {};
}

std::string compactJson(std::string_view text, bool escapeHtml) {
  std::string out;
  out.reserve(text.size());
  appendCompact(out, text, escapeHtml);
  return out;
}

std::string encodeMessage(const Message& m) {
  std::string out = "{";
  auto sep = [&] {
    // The text begins with the brace, so a length above 1 means that a field is already there.
    if (out.size() > 1) out.push_back(',');
  };
  auto str = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    sep();
    out += '"';
    out += key;
    out += "\":";
    out += jsonQuote(v, true);
  };
  // The value must already be JSON: it is compacted but neither quoted nor checked.
  auto raw = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    sep();
    out += '"';
    out += key;
    out += "\":";
    appendCompact(out, v, true);
  };
  str("id", m.id);
  str("event", m.event);
  str("thread_id", m.threadId);
  str("task_id", m.taskId);
  raw("result", m.result);
  str("error", m.error);
  raw("data", m.data);
  raw("frame", m.frame);
  str("status", m.status);
  str("sync_state", m.syncState);
  // A pid of 0 counts as absent, so a decoded 0 is not written back.
  if (m.pid != 0) {
    sep();
    out += "\"pid\":" + std::to_string(m.pid);
  }
  str("stream", m.stream);
  str("content", m.content);
  str("tool_call_id", m.toolCallId);
  raw("artifacts", m.artifacts);
  out += '}';
  return out;
}

void MessageDecoder::feed(std::string_view bytes) {
  // Consumed bytes are dropped only once they fill about half the buffer, which keeps the copying
  // in proportion to the bytes dropped. With 100 bytes and start_ at 60, the last 40 move to the
  // front and scan_ drops by 60 with them.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

MessageDecoder::Step MessageDecoder::fail(std::string text) {
  // next tests error_ first, so once this is set later calls fail as well.
  error_ = std::move(text);
  return Step::Failed;
}

// Advances scan_ through the next top-level value and returns true once next can judge it. It
// resumes where the last call stopped, so no byte of an object is scanned twice.
bool MessageDecoder::track() {
  while (scan_ < buf_.size()) {
    char c = buf_[scan_];
    if (!begun_) {
      if (isSpace(c)) {
        // start_ follows over white space, which therefore does not count toward the message
        // limit.
        ++scan_;
        start_ = scan_;
        continue;
      }
      begun_ = true;
      first_ = c;
      depth_ = 0;
      inString_ = false;
      escape_ = false;
    }
    if (first_ == '{') {
      ++scan_;
      // Brackets in strings are not counted: in {"a":"}"} only the last brace brings depth_ to 0.
      if (inString_) {
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') inString_ = false;
        continue;
      }
      if (c == '"') inString_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if (c == '}' || c == ']') {
        // Kinds of bracket are not compared, so {] ends here too and is refused by decodeObject.
        if (--depth_ == 0) return true;
      }
      continue;
    }
    // Any other top-level value is not a message; it is judged as soon as it starts.
    return true;
  }
  return false;
}

MessageDecoder::Step MessageDecoder::next(Message& out) {
  if (!error_.empty()) return Step::Failed;
  if (!track()) {
    // Checked while the object is still incomplete, so an overlong one fails without waiting for
    // its end.
    if (scan_ - start_ > kMaxMessageBytes) return fail("message longer than 16 MiB");
    // Without more input to come, white space alone is a normal end and a begun value is an error.
    if (!finished_) return Step::NeedMore;
    if (!begun_) return Step::End;
    return fail("unexpected EOF");
  }
  if (first_ == 'n') {
    // The literal null needs four bytes before it can be judged.
    if (buf_.size() - start_ < 4) {
      if (!finished_) return Step::NeedMore;
      return fail("unexpected EOF");
    }
    if (std::string_view(buf_).substr(start_, 4) != "null") return fail("invalid literal");
    // track did not move scan_ past the n, so both positions are set behind the word.
    start_ += 4;
    scan_ = start_;
    begun_ = false;
    return Step::Null;
  }
  if (first_ != '{') {
    if (first_ == '[' || first_ == '"' || first_ == '-' || (first_ >= '0' && first_ <= '9') ||
        first_ == 't' || first_ == 'f')
      return fail("cannot unmarshal non-object into Message");
    return fail(std::string("invalid character '") + first_ + "' looking for beginning of value");
  }
  // A single feed can complete an overlong object, which the earlier test then never saw. A length
  // equal to the limit passes.
  if (scan_ - start_ > kMaxMessageBytes) return fail("message longer than 16 MiB");
  std::string_view text = std::string_view(buf_).substr(start_, scan_ - start_);
  // Decoding goes into a local, so a failure leaves out unchanged.
  Message m;
  if (auto r = decodeObject(text, m); !r) return fail(r.error().message());
  start_ = scan_;
  begun_ = false;
  out = std::move(m);
  return Step::Message;
}

}  // namespace kestrune::runtime
