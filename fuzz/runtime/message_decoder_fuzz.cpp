// The runtime's standard output, read as JSON lines. The first byte seeds the
// sizes of the pieces the stream arrives in, so values are cut at every
// possible place; each message decoded must encode to a line that decodes to
// a message encoding the same way.
#include "runtime/message.h"
#include "fuzz_check.h"

using namespace kestrune;
using runtime::Message;
using runtime::MessageDecoder;
using Step = MessageDecoder::Step;

namespace {

void checkStable(const Message& m) {
  std::string line = runtime::encodeMessage(m);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(line.find_first_of("<>&") == std::string::npos);
  MessageDecoder again;
  again.feed(line);
  again.finish();
  Message back;
  Step step = again.next(back);
  if (step != Step::Message)
    std::fprintf(stderr, "re-decoding %s: %s\n", line.c_str(), again.error().c_str());
  FUZZ_CHECK(step == Step::Message);
  FUZZ_CHECK(runtime::encodeMessage(back) == line);
  FUZZ_CHECK(again.next(back) == Step::End);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0];
  std::string_view stream = fuzz::bytes(data + 1, size - 1);

  MessageDecoder decoder;
  size_t fed = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    Message m;
    Step step = decoder.next(m);
    if (step == Step::Message) {
      checkStable(m);
      continue;
    }
    if (step == Step::Null) continue;
    if (step == Step::End || step == Step::Failed) break;
    // NeedMore
    if (fed == stream.size()) {
      decoder.finish();
      continue;
    }
    seed = seed * 1103515245u + 12345u;
    size_t piece = std::min<size_t>(stream.size() - fed, 1 + (seed >> 16) % 64);
    decoder.feed(stream.substr(fed, piece));
    fed += piece;
  }
  return 0;
}
