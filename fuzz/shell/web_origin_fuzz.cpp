// The origin of an address. A named origin is in its final form (reading it
// again gives it back), has nothing after the host and port, and is what the
// script guard compares with; an address matches its own origin. A loopback
// address is requested only where its origin is reachable.
#include "base/json.h"
#include "fuzz_check.h"
#include "shell_qt/loopback_rule.h"
#include "shell_qt/page_runtime.h"
#include "shell_qt/web_origin.h"

using namespace kestrune;
using namespace kestrune::shell_qt;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view url = fuzz::bytes(data, size);
  std::string origin = webOrigin(url);
  FUZZ_CHECK(originListed(url, {std::string(url)}) == !origin.empty());
  // Nothing on loopback goes out unless its origin is reachable, and then
  // exactly that origin is asked about.
  std::string asked;
  bool allowed = requestAllowed(url, [&](const std::string& o) {
    asked = o;
    return o == origin;
  });
  if (isLoopbackAddress(url)) {
    FUZZ_CHECK(!origin.empty());
    FUZZ_CHECK(!requestAllowed(url, [](const std::string&) { return false; }));
    FUZZ_CHECK(asked == webSocketAsHttpOrigin(url));
  } else if (!origin.empty()) {
    FUZZ_CHECK(allowed && asked.empty());
  }
  if (origin.empty()) {
    FUZZ_CHECK(originGuardedScript({std::string(url)}, "x").empty());
    return 0;
  }
  FUZZ_CHECK(webOrigin(origin) == origin);
  std::size_t separator = origin.find("://");
  FUZZ_CHECK(separator != std::string::npos && separator > 0);
  for (char c : origin) {
    unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f && !(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(c != '?' && c != '#' && c != '@' && c != '\\');
  }
  FUZZ_CHECK(origin.find('/', separator + 3) == std::string::npos);
  FUZZ_CHECK(originListed(origin, {std::string(url)}));
  std::string guarded = originGuardedScript({std::string(url)}, "x");
  FUZZ_CHECK(guarded ==
             "if (window.__kestruneDocumentOrigin === location.origin && (location.origin === " +
                 jsonQuote(origin) + ")) {\nx\n}");
  return 0;
}
