/*
 * Writes HTTP/1 message heads as plain text into a string the caller supplies. The two head
 * functions clear that string first, while the append functions only add to it, so a head can also
 * be built line by line; the closing empty line is then up to the caller.
 */
#include "localui/header_text.h"

namespace kestrune::localui {

namespace {

void appendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) appendField(out, field.name_string(), field.value());
  // Written even when there are no fields, as it marks the end of the head.
  out += "\r\n";
}

void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
  // The version is a two-digit number: 11 gives "1" and "1", hence HTTP/1.1.
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

}  // namespace

void requestHead(std::string& out, const http::request_header<>& h) {
  out.clear();
  out += h.method_string();
  out += ' ';
  out += h.target();
  out += ' ';
  appendVersion(out, h.version());
  out += "\r\n";
  appendFields(out, h);
}

void appendStatusLine(std::string& out, unsigned version, unsigned code, std::string_view reason) {
  appendVersion(out, version);
  out += ' ';
  // Takes a three-digit code apart: 404 gives 4, then 40 % 10 = 0, then 4. A code above 999 would
  // not yield digits.
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += reason.empty() ? std::string_view(http::obsolete_reason(static_cast<http::status>(code)))
                        : reason;
  out += "\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void responseHead(std::string& out, const http::response_header<>& h) {
  out.clear();
  appendStatusLine(out, h.version(), h.result_int(),
                   std::string_view(h.reason().data(), h.reason().size()));
  appendFields(out, h);
}

}  // namespace kestrune::localui
