// The server address the employee types. An accepted root is already in its
// final form: reading it again, strictly or leniently, gives it back.
#include "company/client.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view address = fuzz::bytes(data, size);
  (void)company::deviceName(address);
  for (auto read : {&company::BaseURL, &company::ServerAddress}) {
    auto root = read(address);
    if (!root) continue;
    FUZZ_CHECK(root->starts_with("http://") || root->starts_with("https://"));
    auto strict = company::BaseURL(*root);
    FUZZ_CHECK(strict.has_value() && *strict == *root);
    auto lenient = company::ServerAddress(*root);
    FUZZ_CHECK(lenient.has_value() && *lenient == *root);
    std::string channel = company::channelURL(*root);
    FUZZ_CHECK(channel.starts_with("ws://") || channel.starts_with("wss://"));
    FUZZ_CHECK(channel.ends_with("/api/devices/ws"));
  }
  return 0;
}
