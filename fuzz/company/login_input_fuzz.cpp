// The sign-in form as the local page posts it.
#include "company/client.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto value = parseJson(fuzz::bytes(data, size));
  if (!value) return 0;
  if (auto input = company::loginInputFromJson(*value)) (void)company::ServerAddress(input->Address);
  return 0;
}
