/*
 * Turns one archive file and one request header into a complete response. serveArchiveFile drives
 * it: the index redirect comes first, then the conditional headers, then ranges, and the whole
 * file is sent when none of these settles the answer. The helpers above it keep no state between
 * calls; they parse dates, ranges and tag lists and report a verdict that serveArchiveFile turns
 * into a status. Bodies are spans rather than copies, pointing either into the file's data or into
 * the caller's storage, so both must stay unchanged until the response has been written.
 */
#include "localui/static_files.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "base/random.h"
#include "base/utf8.h"

namespace kestrune::localui {

namespace {

using ascii::lower;
constexpr auto trimSpace = ascii::trimBlank;

// Accepts plain decimal digits filling the whole text. from_chars takes no leading blank or sign
// for an unsigned target, "12x" fails because parsing stops before the end, and a number too large
// for 64 bits fails through ec.
bool parseUint(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

struct TypeEntry {
  const char* ext;
  const char* type;
};

// Keys are lower case and include the dot, as contentTypeFor compares them after lowering the
// extension. The array size must match the number of rows: a larger one would leave null ext
// pointers for that comparison to read.
constexpr std::array<TypeEntry, 34> kTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
}};

// Judges by at most the first 512 bytes. HTML is looked for after leading white space and in any
// letter case, while the binary signatures must stand at the very first byte.
std::string sniff(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  // 14 is the length of "<!doctype html", the longest prefix tested here.
  std::string start = lower(head.substr(i, 14));
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "text/html; charset=utf-8";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("%PDF-")) return "application/pdf";
  // Control bytes mark the data as binary, except tab, line feed, carriage return, form feed and
  // escape, which occur in plain text.
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b;
  });
  if (!binary && isValidUtf8(utf8Prefix(head, head.size()))) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::string contentTypeFor(std::string_view name, std::string_view data) {
  // Only the last path segment is searched for a dot, so "v1.2/readme" has no extension and goes
  // to sniff instead of yielding ".2/readme".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = lower(base.substr(dot));
    for (const auto& e : kTypes)
      if (ext == e.ext) return e.type;
  }
  return sniff(data);
}

std::string httpDate(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime's %a/%b follow the locale; HTTP wants the C names.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900 and tm_mon from 0, hence the addition for the year and the direct
  // index into months.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::string s(trimSpace(text));
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                  "%a %b %d %H:%M:%S %Y"};
  for (const char* format : formats) {
    // A fresh tm for each format, since a failed strptime may already have filled some fields.
    struct tm tm {};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must be consumed, so trailing characters reject a format. timegm reads the
    // fields as UTC; mktime would shift them by the local time zone.
    if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// On ok, each entry in out has a length of at least 1 and lies inside the body. After invalid, out
// may still hold ranges parsed before the bad one, so callers must check the status first.
RangeStatus parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeStatus::ok;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return RangeStatus::invalid;
  header.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view range = trimSpace(header.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!range.empty()) {
      size_t dash = range.find('-');
      if (dash == std::string_view::npos) return RangeStatus::invalid;
      std::string_view first = trimSpace(range.substr(0, dash));
      std::string_view last = trimSpace(range.substr(dash + 1));
      ByteRange r;
      // Suffix form, the last N bytes. With size 200, "-50" gives start 150 and length 50, and
      // "-500" is cut to the whole body. A bare "-" fails in parseUint and is invalid.
      if (first.empty()) {
        std::uint64_t suffix = 0;
        if (!parseUint(last, suffix)) return RangeStatus::invalid;
        if (suffix == 0) {
          noOverlap = true;
        } else {
          suffix = std::min(suffix, size);
          r.start = size - suffix;
          r.length = suffix;
          if (r.length > 0) out.push_back(r);
          else noOverlap = true;
        }
      } else {
        std::uint64_t start = 0;
        if (!parseUint(first, start)) return RangeStatus::invalid;
        if (start >= size) {
          noOverlap = true;
        } else {
          r.start = start;
          if (last.empty()) {
            r.length = size - start;
          } else {
            std::uint64_t end = 0;
            if (!parseUint(last, end) || start > end) return RangeStatus::invalid;
            // An end past the body is cut to the last byte: with size 100, "90-200" becomes start
            // 90, length 10. size - 1 can't wrap, because start < size was checked above.
            end = std::min(end, size - 1);
            r.length = end - start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Ranges outside the body are dropped as long as another one fits; noOverlap is reported only
  // when nothing is left.
  if (noOverlap && out.empty()) return RangeStatus::noOverlap;
  return RangeStatus::ok;
}

namespace {

// none means the header is absent or can't be used, so the caller moves on to the next condition;
// yes and no say whether the condition holds.
enum class Cond { none, yes, no };

// Entity tags compared the strong way for If-Match, the weak way otherwise.
bool etagListMatches(std::string_view list, std::string_view etag, bool strong) {
  while (true) {
    // Each turn takes one tag off the front, quotes included. For the list W/"a", "b" and the etag
    // "b", the first turn compares "a", and the second skips the comma and matches. A malformed
    // element ends the search with no match.
    list = trimSpace(list);
    while (!list.empty() && list.front() == ',') list = trimSpace(list.substr(1));
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    bool weak = false;
    if (list.starts_with("W/")) {
      weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') return false;
    size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    std::string_view tag = list.substr(0, close + 1);
    if (tag == etag && !(strong && weak)) return true;
    list.remove_prefix(close + 1);
  }
}

Cond ifMatch(const http::request_header<>& req, const ArchiveFile& file) {
  auto h = req[http::field::if_match];
  if (h.empty()) return Cond::none;
  return etagListMatches(h, file.etag, true) ? Cond::yes : Cond::no;
}

Cond ifUnmodifiedSince(const http::request_header<>& req, const ArchiveFile& file) {
  auto h = req[http::field::if_unmodified_since];
  if (h.empty() || file.modTime <= 0) return Cond::none;
  auto t = parseHttpDate(h);
  if (!t) return Cond::none;
  return file.modTime <= *t ? Cond::yes : Cond::no;
}

// The sense is reversed: a matching tag means the condition fails, so the result is no.
Cond ifNoneMatch(const http::request_header<>& req, const ArchiveFile& file) {
  auto h = req[http::field::if_none_match];
  if (h.empty()) return Cond::none;
  return etagListMatches(h, file.etag, false) ? Cond::no : Cond::yes;
}

Cond ifModifiedSince(const http::request_header<>& req, const ArchiveFile& file) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) return Cond::none;
  auto h = req[http::field::if_modified_since];
  if (h.empty() || file.modTime <= 0) return Cond::none;
  auto t = parseHttpDate(h);
  if (!t) return Cond::none;
  return file.modTime <= *t ? Cond::no : Cond::yes;
}

// Whether a Range header still applies, given If-Range.
bool ifRangeHolds(const http::request_header<>& req, const ArchiveFile& file) {
  auto h = trimSpace(req[http::field::if_range]);
  if (h.empty()) return true;
  if (h.front() == '"' || h.starts_with("W/")) return h == file.etag;  // strong comparison only
  auto t = parseHttpDate(h);
  // The date must be equal, not merely later, before a part of this file may be joined to what the
  // client already holds.
  return t && file.modTime > 0 && file.modTime == *t;
}

// The body is a span over storage, so storage must not change or go away before res is written.
void plainError(StaticResponse& res, http::status status, std::string_view text, std::string& storage) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  storage.assign(text);
  res.body() = http::span_body<const char>::value_type(storage.data(), storage.size());
  res.content_length(storage.size());
}

}  // namespace

void serveArchiveFile(const http::request_header<>& req, std::string_view urlPath, std::string_view name,
                      const ArchiveFile& file, StaticResponse& res, std::string& storage) {
  // The index page has one address: its directory.
  if (urlPath.ends_with("/index.html")) {
    // A relative location keeps the redirect in the same directory. The query comes from the raw
    // target, so "/docs/index.html?x=1" leads to "./?x=1".
    std::string location = "./";
    std::string_view target = req.target();
    if (size_t q = target.find('?'); q != std::string_view::npos) location += target.substr(q);
    res.result(http::status::moved_permanently);
    res.set(http::field::location, location);
    res.body() = {};
    res.content_length(0);
    return;
  }

  if (file.modTime > 0) res.set(http::field::last_modified, httpDate(file.modTime));
  res.set(http::field::etag, file.etag);

  Cond match = ifMatch(req, file);
  // The date is consulted only when If-Match gave no verdict; a tag that matched is not overruled
  // by it.
  if (match == Cond::none) match = ifUnmodifiedSince(req, file);
  if (match == Cond::no) {
    plainError(res, http::status::precondition_failed, "Precondition Failed", storage);
    return;
  }
  Cond noneMatch = ifNoneMatch(req, file);
  bool notModified = false;
  // A matching tag means "not modified" for GET and HEAD, but a failed precondition for other
  // methods.
  if (noneMatch == Cond::no) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      plainError(res, http::status::precondition_failed, "Precondition Failed", storage);
      return;
    }
    notModified = true;
  } else if (noneMatch == Cond::none && ifModifiedSince(req, file) == Cond::no) {
    notModified = true;
  }
  if (notModified) {
    res.result(http::status::not_modified);
    res.body() = {};
    return;
  }

  std::string type = contentTypeFor(name, file.data);
  const std::uint64_t size = file.data.size();
  std::vector<ByteRange> ranges;
  std::string_view rangeHeader = req[http::field::range];
  if (!rangeHeader.empty() && ifRangeHolds(req, file)) {
    RangeStatus status = parseRange(rangeHeader, size, ranges);
    if (status != RangeStatus::ok) {
      if (status == RangeStatus::noOverlap)
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
      // The tag describes the file, and the body sent here is an error text.
      res.erase(http::field::etag);
      plainError(res, http::status::range_not_satisfiable,
                 status == RangeStatus::noOverlap ? "invalid range: failed to overlap" : "invalid range",
                 storage);
      return;
    }
    // With size 100, "bytes=0-99,0-99" sums to 200, so the list is cleared and the full 200 answer
    // follows. This also keeps the file bytes copied into a multipart body within the file's size.
    std::uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // Asking for more than the whole is answered with the whole.
    if (sum > size) ranges.clear();
  }

  res.set(http::field::accept_ranges, "bytes");
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, type);
    // Content-Range names the last byte inclusively: start 0 and length 10 of 100 give "bytes
    // 0-9/100". parseRange never yields length 0, so the subtraction can't wrap.
    res.set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
    res.body() = http::span_body<const char>::value_type(file.data.data() + r.start, r.length);
    res.content_length(r.length);
    return;
  }
  if (ranges.size() > 1) {
    // Parts are copied into storage, each with its own type and range, and the span is taken only
    // after the last append, since growing the string can move its data. The closing delimiter
    // carries two extra dashes.
    std::string boundary = randomHex(16);
    storage.clear();
    for (const auto& r : ranges) {
      storage += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                 std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                 std::to_string(size) + "\r\n\r\n";
      storage.append(file.data, r.start, r.length);
      storage += "\r\n";
    }
    storage += "--" + boundary + "--\r\n";
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.body() = http::span_body<const char>::value_type(storage.data(), storage.size());
    res.content_length(storage.size());
    return;
  }
  // Reached without a usable range. HEAD gets the same body and length here as GET; leaving the
  // body out is up to the sender.
  res.result(http::status::ok);
  res.set(http::field::content_type, type);
  res.body() = http::span_body<const char>::value_type(file.data.data(), file.data.size());
  res.content_length(size);
}

}  // namespace kestrune::localui
