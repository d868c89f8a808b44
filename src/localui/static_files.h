// Answers for files of the archive, as a standard file server gives them:
// content type by extension, validators, conditional and range requests.
// Internal to the local UI server.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localui/archive.h"

namespace kestrune::localui {

namespace http = boost::beast::http;

using StaticResponse = http::response<http::span_body<const char>>;

// Content type for a file name, by its extension; falls back to a look at the
// first bytes when the extension is unknown.
std::string contentTypeFor(std::string_view name, std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(std::int64_t unixSeconds);
// Accepts the three date forms HTTP allows; nullopt otherwise.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
enum class RangeStatus { ok, invalid, noOverlap };
// Parses a Range header against a body of the given size. An empty header
// gives an empty list.
RangeStatus parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

// Fills res for a GET or HEAD of the file. urlPath is the request's decoded
// path (for the index redirect), name the archive name (for the content type).
// Bodies built for this answer (multipart ranges) live in storage, which must
// outlive the write of res.
void serveArchiveFile(const http::request_header<>& req, std::string_view urlPath, std::string_view name,
                      const ArchiveFile& file, StaticResponse& res, std::string& storage);

}  // namespace kestrune::localui
