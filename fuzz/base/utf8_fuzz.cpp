// The UTF-8 helpers and jsonQuote on arbitrary bytes.
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_check.h"

using namespace kestrune;

// Uses the isValidUtf8 verdict and the toValidUtf8 result as references for the sequence walk, the
// prefix cuts and the JSON round trip.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  bool valid = isValidUtf8(text);

  std::string repaired = toValidUtf8(text);
  FUZZ_CHECK(isValidUtf8(repaired));
  if (valid) FUZZ_CHECK(repaired == text);
  FUZZ_CHECK(toValidUtf8(repaired) == repaired);

  // Walking by sequence length covers exactly the valid texts.
  size_t pos = 0;
  bool walked = true;
  while (pos < text.size()) {
    size_t n = utf8SequenceLength(text.substr(pos));
    FUZZ_CHECK(n <= 4 && n <= text.size() - pos);
    // Zero means no valid sequence starts here; without the break, pos would never advance.
    if (n == 0) {
      walked = false;
      break;
    }
    FUZZ_CHECK(isValidUtf8(text.substr(pos, n)));
    pos += n;
  }
  FUZZ_CHECK(walked == valid);

  for (size_t max : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size / 2, size, size + 1,
                     size > 0 ? size_t{data[0]} : size_t{0}}) {
    std::string_view prefix = utf8Prefix(text, max);
    FUZZ_CHECK(prefix.size() <= max);
    FUZZ_CHECK(prefix.data() == text.data());
    // A cut may fall at most three bytes short: with max 3 and a single four-byte character the
    // prefix is empty, and 3 - 0 < 4. The size check above keeps the unsigned subtraction from
    // wrapping.
    FUZZ_CHECK(max - prefix.size() < 4 || prefix.size() == text.size());
    if (valid) FUZZ_CHECK(isValidUtf8(prefix));
  }

  for (bool html : {false, true}) {
    std::string quoted = jsonQuote(text, html);
    auto back = parseJson(quoted);
    FUZZ_CHECK(back.has_value() && back->is_string());
    // Malformed input is quoted too, so the comparison is with the repaired text, not the raw
    // bytes.
    FUZZ_CHECK(std::string_view(back->as_string()) == repaired);
    if (html) FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);
  }
  return 0;
}
