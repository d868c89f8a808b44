/*
 * Checks, cuts and repairs UTF-8 text. The rules for a well-formed sequence sit in
 * utf8SequenceLength, and validation and repair walk the text by the lengths it returns;
 * utf8Prefix looks only at the bytes around its cut.
 */
#include "base/utf8.h"

namespace kestrune {

size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes and can't start a character; 0xC0 and 0xC1 could only
  // start overlong forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (s.size() < 2 || (b(1) & 0xC0) != 0x80) return 0;
    return 2;
  }
  if (c < 0xF0) {
    if (s.size() < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (s.size() < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (i + 8 <= s.size()) {
      unsigned long long word;
      __builtin_memcpy(&word, s.data() + i, 8);
      // A set top bit marks a non-ASCII byte; the mask is the same for all eight, so byte order
      // doesn't matter.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view utf8Prefix(std::string_view s, size_t maxBytes) {
  // Past this check s[cut] is a valid index. Cutting "a€" (61 E2 82 AC) at 3 steps back over AC
  // and 82 to E2, leaving "a".
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the character at the cut.
  size_t back = 0;
  while (cut > 0 && back < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  return s.substr(0, cut);
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps valid text after a broken lead: E2 41 becomes U+FFFD and "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kestrune
