#include "localui/header_text.h"

namespace kestrune::localui {

namespace {

void appendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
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

void responseHead(std::string& out, const http::response_header<>& h) {
  out.clear();
  appendVersion(out, h.version());
  const unsigned code = h.result_int();
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  std::string_view reason(h.reason().data(), h.reason().size());
  out += reason.empty() ? std::string_view(http::obsolete_reason(static_cast<http::status>(code)))
                        : reason;
  out += "\r\n";
  appendFields(out, h);
}

}  // namespace kestrune::localui
