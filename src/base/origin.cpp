/*
 * Reduces web addresses to a normal form of scheme, host and non-default port, so that two
 * addresses can be compared as plain strings. The input is cleaned, its scheme checked and its
 * authority cut out; the host then goes to the IPv6 parser or to the domain path, which hands
 * numeric hosts to the IPv4 parser. An empty string stands for an address without a usable origin,
 * whether it is malformed or of an opaque scheme. List matching passes both sides through the same
 * steps.
 */
#include "base/origin.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.h"

namespace kestrune::origin {

namespace {

constexpr auto lowerAscii = ascii::toLower;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The schemes whose addresses have an origin of their own; every other
// scheme (about, data, file, javascript, ...) has an opaque one.
int defaultPortOf(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // No parsed port equals -1, so a scheme without a default keeps any port it is given.
  return -1;
}

bool hasTupleOrigin(std::string_view scheme) {
  return defaultPortOf(scheme) >= 0 || scheme == kDesktopScheme;
}

// What a browser does before parsing: no surrounding spaces or controls, no
// tabs or line breaks anywhere.
std::string cleaned(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

bool forbiddenInHost(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

namespace {

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix picks the base: "0x7f" is 127 and "010" is 8. A lone "0" stays decimal, and a bare
  // "0x" leaves no digits and counts as 0.
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = base == 16 ? hexValue(c) : (isDigit(c) ? c - '0' : -1);
    // Also refuses 8 and 9 in an octal part, so "08" is an error and not eight.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Testing after each digit keeps the value small enough that the next multiplication cannot
    // overflow 64 bits.
    if (value > 0xffffffffULL) return std::nullopt;  // too large for any part
  }
  return value;
}

// Splits at dots and drops one empty label left by a trailing dot, so "a.b." gives "a" and "b".
// The result has at least one element, even for empty text, which lets callers use back()
// directly.
std::vector<std::string_view> dotParts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number must be an IPv4 address.
bool endsInNumber(std::string_view host) {
  std::vector<std::string_view> parts = dotParts(host);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && isDigit(c);
  // Digits alone decide, even if they are no valid number: a last label "08" sends the host to the
  // IPv4 parser, which refuses it, instead of letting it pass as a name.
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (hexValue(c) < 0) return false;
    return true;
  }
  return false;
}

std::optional<std::string> ipv4Host(std::string_view host) {
  std::vector<std::string_view> parts = dotParts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4Number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With fewer than four parts the last one fills the remaining bytes, so its limit depends on the
  // count: below 256 with four parts, below 2^24 with two. "127.1" therefore becomes 1 + (127 <<
  // 24), written 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// The inside of "[...]", parsed and written back compressed as browsers do.
std::optional<std::string> ipv6Host(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  // index is the next piece to fill; compress is the index just after "::", or -1 if none was
  // seen.
  int index = 0, compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, which matches no character, so the parser can look ahead
  // without bounds checks.
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++index;
  }
  while (at(p) != -1) {
    if (index == 8) return std::nullopt;
    if (at(p) == ':') {
      // The previous piece has already consumed one colon, so a colon here completes "::", which
      // may appear only once.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four digits fill a 16-bit piece. A fifth is left unread and refused by the separator check
    // below.
    while (length < 4 && at(p) != -1 && hexValue(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || index > 6) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal part, so step back and read
      // them again.
      p -= static_cast<std::size_t>(length);
      int seen = 0;
      while (at(p) != -1) {
        int piece = -1;
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return std::nullopt;
          ++p;
        }
        if (at(p) == -1 || !isDigit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && isDigit(static_cast<char>(at(p)))) {
          int digit = at(p) - '0';
          if (piece == -1)
            piece = digit;
          else if (piece == 0)
            return std::nullopt;
          else
            piece = piece * 10 + digit;
          if (piece > 255) return std::nullopt;
          ++p;
        }
        // Each piece takes two decimal parts: 192 and 168 give 192 * 256 + 168, or 0xc0a8. The
        // index moves on after the second and fourth.
        pieces[static_cast<std::size_t>(index)] =
            static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 0x100 + piece);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // An address may not end in a single colon.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "1::2" the 2 sits
    // at position 2 with compress 2 and index 3, so one swap puts it at position 7.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(index)],
                pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces becomes "::".
  int runStart = -1, runLength = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      // The piece before the run has already written its colon, so one more completes "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      i += runLength - 1;
      continue;
    }
    unsigned piece = pieces[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 0xf;
      // Skips leading zeros, but the last digit is written regardless, so a zero piece gives "0".
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> domainHost(std::string_view raw) {
  std::string host;
  host.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Decodes one level of percent escapes, so "ex%41mple" ends up as "example" after
    // lower-casing. An incomplete escape keeps its "%" and is refused below.
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
        hexValue(raw[i + 2]) >= 0) {
      host.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else {
      host.push_back(raw[i]);
    }
  }
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // Checked after decoding, so an escaped delimiter such as %2F is refused like a plain one.
    // Names outside ASCII must already come in their ASCII form.
    if (u >= 0x80 || forbiddenInHost(u)) return std::nullopt;
    c = lowerAscii(c);
  }
  if (endsInNumber(host)) return ipv4Host(host);
  return host;
}

// The origin of an address of a scheme with origins of its own; blob
// addresses are left to the caller.
std::string tupleOrigin(std::string_view input, bool allowBlob) {
  std::string url = cleaned(input);
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(lowerAscii(c));
  }
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (scheme == "blob") {
    // A blob address belongs to the web page that made it (one level only).
    if (!allowBlob) return {};
    // The false argument stops a blob inside a blob. A failed inner address is empty, so its
    // scheme matches none of those accepted.
    std::string inner = tupleOrigin(rest, false);
    std::string_view innerScheme = std::string_view(inner).substr(0, inner.find(':'));
    bool webInner =
        innerScheme == "http" || innerScheme == "https" || innerScheme == kDesktopScheme;
    return webInner ? inner : std::string();
  }
  if (!hasTupleOrigin(scheme)) return {};

  // These schemes are hierarchical: any run of slashes (either way) leads
  // to the authority, which ends at the path, query or fragment.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // All text up to the last "@" is user information, so "a@b@c" has the host "c".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string host;
  std::string_view port;
  // Brackets are tested first because the colons inside an IPv6 address would be taken for the
  // port separator.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    auto v6 = ipv6Host(authority.substr(1, close - 1));
    if (!v6) return {};
    host = *v6;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon; a second one lands in the port and fails its digit check.
    std::size_t portColon = authority.find(':');
    std::string_view name = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
    auto domain = domainHost(name);
    if (!domain) return {};
    host = std::move(*domain);
  }

  std::string origin = scheme + "://" + host;
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (!isDigit(c)) return {};
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested per digit so that a long run of digits cannot overflow; leading zeros are harmless,
      // and "0443" is 443.
      if (value > 65535) return {};
    }
    // The default port is left out, so https with and without ":443" gives the same origin.
    if (static_cast<int>(value) != defaultPortOf(scheme)) origin += ":" + std::to_string(value);
  }
  return origin;
}

}  // namespace

std::string webOrigin(std::string_view url) { return tupleOrigin(url, true); }

bool originListed(std::string_view url, const std::vector<std::string>& origins) {
  std::string origin = webOrigin(url);
  // Without this test an address with no origin would match any list entry that has none either.
  if (origin.empty()) return false;
  // Entries are normalised too, so they may differ in letter case, carry a path or spell out the
  // default port.
  for (const std::string& listed : origins)
    if (webOrigin(listed) == origin) return true;
  return false;
}

}  // namespace kestrune::origin
