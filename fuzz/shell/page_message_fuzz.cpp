// What a page posts to the desktop. An accepted envelope keeps the rules its
// kind promises, and whatever the page's address, only the desktop's own
// origin gets service operations, data and window drags; pages of other
// origins get at most a simple event where the window accepts them.
#include <array>

#include "base/json.h"
#include "fuzz_check.h"
#include "shell_qt/page_protocol.h"

using namespace kestrune;
using namespace kestrune::shell_qt;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  auto message = parsePageMessage(text);
  if (!message) {
    // A refused call that still names its id is answered with an error.
    if (auto call = unreadableCall(text)) {
      FUZZ_CHECK(call->kind == PageMessage::Kind::Call);
      FUZZ_CHECK(!call->id.empty() && call->id.size() <= 128);
      FUZZ_CHECK(call->name.empty() && call->argsJson.empty());
      FUZZ_CHECK(parseJson(replyErrorMessage(call->id, "refused")).has_value());
    }
    return 0;
  }
  FUZZ_CHECK(text.size() <= kMaxMessageBytes);
  switch (message->kind) {
    case PageMessage::Kind::Call: {
      FUZZ_CHECK(!message->id.empty() && message->id.size() <= 128);
      FUZZ_CHECK(!message->name.empty() && message->name.size() <= 256);
      auto args = parseJson(message->argsJson);
      FUZZ_CHECK(args && args->is_array());
      auto reply = parseJson(replyResultMessage(message->id, message->argsJson));
      FUZZ_CHECK(reply && reply->as_object().at("id").as_string() == message->id);
      FUZZ_CHECK(parseJson(replyErrorMessage(message->id, message->name)).has_value());
      break;
    }
    case PageMessage::Kind::Emit:
      FUZZ_CHECK(validEventName(message->name));
      FUZZ_CHECK(!message->hasData || parseJson(message->dataJson).has_value());
      FUZZ_CHECK(parseJson(eventMessage(message->name, message->dataJson)).has_value());
      break;
    case PageMessage::Kind::Drag:
      break;
  }

  static constexpr std::array<std::string_view, 6> kPages = {
      "kestrune://app/login.html", "KESTRUNE://APP",        "http://127.0.0.1:8080/",
      "kestrune://app.evil/",      "kestrune://app@evil/x", "about:blank"};
  for (std::string_view page : kPages) {
    bool own = isOwnOriginUrl(page) && message->origin == kPageOrigin;
    for (bool acceptSimple : {false, true}) {
      Verdict verdict = decide(*message, page, acceptSimple);
      switch (verdict) {
        case Verdict::Call:
        case Verdict::Event:
        case Verdict::Drag:
          FUZZ_CHECK(own);
          break;
        case Verdict::SimpleEvent:
          FUZZ_CHECK(!own && acceptSimple && message->kind == PageMessage::Kind::Emit &&
                     !message->hasData);
          break;
        case Verdict::RefuseCall:
          FUZZ_CHECK(!own && message->kind == PageMessage::Kind::Call);
          break;
        case Verdict::Drop:
          FUZZ_CHECK(!own);
          break;
      }
      // Whatever a page of another origin is let through fits its limit.
      if (!own && verdict == Verdict::SimpleEvent)
        FUZZ_CHECK(message->name.size() <= kMaxEventNameBytes);
    }
  }
  return 0;
}
