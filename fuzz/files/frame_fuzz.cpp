// A device channel message as the company server may send it: decoded as a
// frame, its arguments read strictly, its path checked and its fingerprint
// taken. The same JSON is also offered to the grant and result records, and
// those that decode must survive their own encoding.
#include "files/files.h"
#include "files/path_rules.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  auto value = parseJson(text);
  if (!value) {
    (void)files::grantFromJson(text);
    return 0;
  }

  if (auto frame = files::frameFromJson(*value)) {
    FUZZ_CHECK(files::fingerprint(*frame).size() == 64);
    if (auto args = files::fileArguments(frame->Arguments)) {
      for (bool listing : {false, true}) (void)files::relativePath(args->Path, listing);
      (void)files::validIdentifier(args->OperationID);
    }
  }

  if (auto grant = files::grantFromJson(*value)) {
    auto again = files::grantFromJson(json::value(files::grantToJson(*grant)));
    FUZZ_CHECK(again.has_value() && *again == *grant);
    auto channel = files::grantFromJson(json::value(files::grantChannelJson(*grant)));
    FUZZ_CHECK(channel.has_value() && *channel == *grant);
  }

  if (auto result = files::fileResultFromJson(*value)) {
    auto again = files::fileResultFromJson(json::value(files::fileResultToJson(*result)));
    FUZZ_CHECK(again.has_value() && *again == *result);
  }
  return 0;
}
