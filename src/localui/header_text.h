// Header text of the messages the local UI server sends. It is built into
// one re-used string and sent with a single write: the serializer's
// many-piece buffer sequences cost more than the copying, and a separate
// header write would be one more syscall.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace kestrune::localui {

namespace http = boost::beast::http;

// Replaces out with the request line and fields, ending in the empty line.
void requestHead(std::string& out, const http::request_header<>& header);
// Replaces out with the status line and fields, ending in the empty line.
void responseHead(std::string& out, const http::response_header<>& header);
// Appends "HTTP/x.y code reason" and its line end; an empty reason is the
// status code's standard one.
void appendStatusLine(std::string& out, unsigned version, unsigned code, std::string_view reason);
// Appends "name: value" and its line end.
void appendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace kestrune::localui
