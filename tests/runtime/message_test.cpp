/*
 * Checks the decoding of a stream of JSON messages, their encoding, and the diagnostics kept from
 * a runtime's output. Most decoder tests go through decodeAll, which feeds text in chunks and
 * takes out every finished message before feeding more, so the chunk size decides where values are
 * split. The size cap test drives the decoder directly, because it has to see at which feed the
 * failure comes.
 */
#include "runtime/message.h"

#include <gtest/gtest.h>

#include "runtime/diagnostics.h"

namespace kestrune::runtime {
namespace {

using Step = MessageDecoder::Step;

// Decodes everything the text holds; the last step tells how it ended.
std::pair<std::vector<Message>, Step> decodeAll(std::string_view text, size_t chunk = 3) {
  MessageDecoder d;
  std::vector<Message> out;
  size_t pos = 0;
  for (;;) {
    // Once the text is used up, finish() tells the decoder that no more will come. The next step
    // must then be End or Failed after any remaining messages; NeedMore would keep this loop going
    // for ever.
    if (pos < text.size()) {
      d.feed(text.substr(pos, chunk));
      pos += chunk;
    } else {
      d.finish();
    }
    for (;;) {
      Message m;
      Step s = d.next(m);
      if (s == Step::Message) {
        out.push_back(m);
        continue;
      }
      // A top-level null is a value of its own but yields no message, so it is passed over.
      if (s == Step::Null) continue;
      if (s == Step::NeedMore) break;
      return {out, s};
    }
  }
}

TEST(MessageDecoder, KeepsRawValuesAndDropsUnknownKeys) {
  auto [msgs, end] = decodeAll(
      "{\"id\":\"4\",\"result\":{ \"a\" : [1, 2.0e3 ] },\"extra\":{\"deep\":[{}]},"
      "\"pid\":-12}\n"
      "{\"event\":\"done\",\"thread_id\":\"t\",\"task_id\":\"k\",\"status\":\"completed\","
      "\"artifacts\":[{\"path\":\"/a b\",\"sha256\":\"00\"}],\"data\":\"x\\u00e9\","
      "\"frame\":null,\"sync_state\":\"synced\",\"stream\":\"stderr\",\"content\":\"c\","
      "\"tool_call_id\":\"tc\",\"error\":\"e\",\"ID\":\"\"}\n");
  EXPECT_EQ(end, Step::End);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].id, "4");
  // The value is kept as written, with its inner spaces and the number form 2.0e3.
  EXPECT_EQ(msgs[0].result, "{ \"a\" : [1, 2.0e3 ] }");
  EXPECT_EQ(msgs[0].pid, -12);
  EXPECT_EQ(msgs[1].event, "done");
  EXPECT_EQ(msgs[1].artifacts, "[{\"path\":\"/a b\",\"sha256\":\"00\"}]");
  // Raw text again: the quotes stay and the escape is not decoded.
  EXPECT_EQ(msgs[1].data, "\"x\\u00e9\"");
  // An explicit null is kept as the text null, which sets it apart from an absent field.
  EXPECT_EQ(msgs[1].frame, "null");
  EXPECT_EQ(msgs[1].syncState, "synced");
  EXPECT_EQ(msgs[1].toolCallId, "tc");
  EXPECT_EQ(msgs[1].id, "");
}

// Input may stop after a complete value or in white space, but not inside a value. A failure keeps
// the messages before it: a whole object followed by a cut-off one gives one message and then
// Failed. A closing brace inside a string does not end the object.
TEST(MessageDecoder, EndsOnlyBetweenValues) {
  struct Case {
    const char* text;
    Step want;
    size_t messages;
  } cases[] = {
      {"", Step::End, 0},
      {"  \n\n", Step::End, 0},
      {"null\n{}\n", Step::End, 1},
      {"{\"id\":\"1\"}{\"id\":\"2\"}", Step::End, 2},
      {"{\"id\":\"1\"}\n{\"id\":\"2\",\"res", Step::Failed, 1},
      {"{\"id\":\"1\",\"x\":\"}\"", Step::Failed, 0},
      {"nul", Step::Failed, 0},
      {"nulx", Step::Failed, 0},
      {"{\"id\":5}", Step::Failed, 0},
      {"{\"id\":\"1\",\"pid\":\"7\"}", Step::Failed, 0},
      {"{\"pid\":1.5}", Step::Failed, 0},
      {"{\"error\":true}", Step::Failed, 0},
      {"[{\"id\":\"1\"}]", Step::Failed, 0},
      {"\"text\"", Step::Failed, 0},
      {"42", Step::Failed, 0},
      {"{\"id\":\"1\",}", Step::Failed, 0},
      {"{\"id\":\"1\"]", Step::Failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One byte at a time splits every token across feeds, while 1000 gives each text in one piece;
    // both must end the same way.
    for (size_t chunk : {size_t{1}, size_t{1000}}) {
      auto [msgs, end] = decodeAll(c.text, chunk);
      EXPECT_EQ(end, c.want);
      EXPECT_EQ(msgs.size(), c.messages);
    }
  }
}

TEST(MessageDecoder, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Found by fuzzing: 10,000 levels overflowed the stack under the sanitizers.
  std::string deep = "{\"id\":\"1\",\"result\":" + std::string(10000, '[') +
                     std::string(10000, ']') + "}\n";
  auto [msgs, end] = decodeAll(deep, 4096);
  EXPECT_EQ(end, Step::Failed);
  EXPECT_TRUE(msgs.empty());
  // The validator has to refuse deep nesting by itself, as it is also called without the decoder.
  EXPECT_FALSE(validateJson(std::string(10000, '[')));
  // Nesting that real results use is kept byte for byte.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  auto [ok, okEnd] = decodeAll("{\"id\":\"1\",\"result\":" + nested + "}\n", 4096);
  EXPECT_EQ(okEnd, Step::End);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(validateJson(nested));
}

TEST(MessageDecoder, AMessageOverTheCapFailsBeforeItEnds) {
  // A message at the cap passes; one byte more fails while it is still being
  // written, so the buffer never holds much more than the cap.
  std::string head = "{\"event\":\"chunk\",\"data\":\"";
  // The 2 is for the closing quote and brace, so the whole object is exactly kMaxMessageBytes
  // long.
  std::string atCap = head + std::string(kMaxMessageBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atCap.size(), kMaxMessageBytes);
  // The newline after the object does not count towards its size.
  auto [ok, okEnd] = decodeAll(atCap + "\n", 1 << 16);
  EXPECT_EQ(okEnd, Step::End);
  EXPECT_EQ(ok.size(), 1u);

  MessageDecoder d;
  d.feed(head);
  std::string piece(1 << 16, 'x');
  Message m;
  size_t fed = head.size();
  Step step = Step::NeedMore;
  // The second condition ends the loop at twice the cap if the decoder never fails.
  while (step == Step::NeedMore && fed < 2 * kMaxMessageBytes) {
    d.feed(piece);
    fed += piece.size();
    step = d.next(m);
  }
  EXPECT_EQ(step, Step::Failed);
  // Failure must come with the first piece that passes the cap, so at most one piece more than the
  // cap has been fed.
  EXPECT_LE(fed, kMaxMessageBytes + piece.size());
  EXPECT_EQ(d.error(), "message longer than 16 MiB");
}

TEST(MessageEncoding, OmitsEmptyFieldsAndCompactsRawValues) {
  Message m;
  m.event = "chunk";
  m.threadId = "t<1>";
  m.data = "{ \"text\" : \"a & b\" }";
  m.pid = 9;
  EXPECT_EQ(encodeMessage(m),
            R"({"event":"chunk","thread_id":"t\u003c1\u003e","data":{"text":"a \u0026 b"},"pid":9})");
  // Fields left at their defaults are not written, pid included.
  EXPECT_EQ(encodeMessage(Message{}), "{}");
}

TEST(RuntimeDiagnostics, KeepsTheLast4096BytesOfAnyWrites) {
  RuntimeDiagnostics d;
  std::string big(10000, 'x');
  // Cycling letters make a tail cut a few bytes off fail the comparison, which a run of equal
  // letters would not.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The full length is reported as written even though only the last 4096 bytes are kept.
  EXPECT_EQ(d.write(big), 10000u);
  EXPECT_EQ(d.tail(), big.substr(10000 - 4096));
  EXPECT_EQ(d.write("tail"), 4u);
  // The 4 new bytes push out the 4 oldest, so the size stays the same.
  EXPECT_EQ(d.tail().size(), 4096u);
  EXPECT_TRUE(d.tail().ends_with("tail"));
}

// A line counts when it starts with a known class name directly followed by a colon; text after
// the colon is optional. With ImportError and then OSError the later one wins, and later lines
// that do not match leave it in place. Without a match the result is runtime_exit.
TEST(RuntimeDiagnostics, CategoryIsTheClassOfTheLastMatchingLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Traceback\nImportError: a\nOSError: b\n", "OSError"},
      {"ModuleNotFoundError: No module named 'x'", "ModuleNotFoundError"},
      {"   OSError: indented\n", "runtime_exit"},
      {"OSError without colon\n", "runtime_exit"},
      {"PermissionError:\nnoise after\n", "PermissionError"},
      {"SyntaxError: a\nMemoryError: b\nFileNotFoundError: c", "FileNotFoundError"},
      {"ValueError: not ours\n", "runtime_exit"},
      {"", "runtime_exit"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticCategory(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrune::runtime
