// The origin of an address as a browser computes it: what the navigation
// policy, scripts bound to an origin and the checks on page messages compare.
// One parser for all of them, so that they never disagree about which site an
// address belongs to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::origin {

// The scheme of the desktop's own pages; like the web's schemes, its
// addresses have an origin of their own.
inline constexpr std::string_view kDesktopScheme = "kestrune";

// "scheme://host[:port]" in the form a page's location.origin reports: scheme
// and host in lower case, host percent-decoded, IPv4 numbers in dotted
// decimal ("http://0x7f.1" is "http://127.0.0.1"), IPv6 compressed in
// brackets, the scheme's default port dropped; user name, password, path,
// query and fragment ignored. "blob:" addresses have the origin of the
// address they wrap.
//
// Empty when the address has no origin that can be named (an opaque origin
// such as "about:blank", "data:" or "file:", a malformed address, or a host
// outside ASCII, which would need IDNA): an empty origin never matches one.
std::string webOrigin(std::string_view url);

// True when the origin of url is one of origins; each of those is brought to
// the same form first, so "https://host:443" names "https://host".
bool originListed(std::string_view url, const std::vector<std::string>& origins);

// The characters a browser refuses in a host: controls, space and those that
// end or split an authority.
bool forbiddenInHost(unsigned char c);

}  // namespace kestrune::origin
