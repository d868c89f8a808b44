// Which requests of pages may reach this machine's own loopback addresses.
// Other programs listen there (developer servers, printers, another desktop's
// local UI), cookies are not separated by port, and every loopback port is
// the same site to the web engine: a page that can reach them can replay the
// local UI's key or drive those programs. Free of Qt so that it can be tested
// on its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrune::shell_qt {

// True when the address names a loopback host: 127.0.0.0/8, 0.0.0.0/8 (which
// Linux connects to this machine), ::1, ::, their IPv4-mapped IPv6 forms,
// "localhost" and every name under ".localhost". Numbers are read as a
// browser reads them ("http://0x7f.1/" is 127.0.0.1).
bool isLoopbackAddress(std::string_view url);

// The http (or https) origin of a web address: a WebSocket address belongs to
// the origin of its http form ("ws://h:1/x" is "http://h:1"). Empty when the
// address has no origin that can be named.
std::string webSocketAsHttpOrigin(std::string_view url);

// Whether a request of a page to url may go out: every address that is not
// on loopback may; one on loopback only when reachable(origin) says so for
// its origin (in the http form above).
bool requestAllowed(std::string_view url,
                    const std::function<bool(const std::string& origin)>& reachable);

}  // namespace kestrune::shell_qt
