// The validating scanner behind the runtime's raw fields: what it accepts
// compacts to text it still accepts, and compacting twice changes nothing.
#include "runtime/message.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  if (!runtime::validateJson(text)) return 0;
  for (bool html : {false, true}) {
    std::string compact = runtime::compactJson(text, html);
    FUZZ_CHECK(runtime::validateJson(compact).has_value());
    FUZZ_CHECK(compact.size() <= text.size() * 6 + 6);
    FUZZ_CHECK(runtime::compactJson(compact, html) == compact);
    if (html) FUZZ_CHECK(compact.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(compact.find("\xE2\x80\xA8") == std::string::npos);
    FUZZ_CHECK(compact.find("\xE2\x80\xA9") == std::string::npos);
  }
  return 0;
}
