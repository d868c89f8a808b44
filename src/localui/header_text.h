// Header text of the messages the local UI server sends. It is built into
// one re-used string and sent with a single write: the serializer's
// many-piece buffer sequences cost more than the copying, and a separate
// header write would be one more syscall.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>

namespace kestrune::localui {

namespace http = boost::beast::http;

// Replaces out with the request line and fields, ending in the empty line.
void requestHead(std::string& out, const http::request_header<>& header);
// Replaces out with the status line and fields, ending in the empty line.
void responseHead(std::string& out, const http::response_header<>& header);

}  // namespace kestrune::localui
