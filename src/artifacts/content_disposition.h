// The file name that a Content-Disposition header gives (RFC 6266 with the
// RFC 2231 extended and continued forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::artifacts {

// The "filename" parameter when the header parses as a disposition and the
// name is not empty: "filename*=UTF-8''%e6%8a%a5.pdf" (us-ascii or utf-8,
// percent-encoded) wins over a plain "filename". A header that does not
// parse (bad syntax, a parameter repeated with another value) gives nothing.
std::optional<std::string> dispositionFilename(std::string_view header);

}  // namespace kestrune::artifacts
