// The record of every line the local agent runtime writes: replies and events.
//
// Raw fields (result, data, frame, artifacts) hold the JSON text exactly as the
// runtime wrote it and are never interpreted here; empty means absent. Keys
// that are not fields of the record are dropped when a line is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::runtime {

struct Message {
  std::string id;          // "id": set only on a reply
  std::string event;       // "event": set only on an event
  std::string threadId;    // "thread_id"
  std::string taskId;      // "task_id"
  std::string result;      // "result", raw JSON
  std::string error;       // "error"
  std::string data;        // "data", raw JSON
  std::string frame;       // "frame", raw JSON
  std::string status;      // "status"
  std::string syncState;   // "sync_state"
  std::int64_t pid = 0;    // "pid"
  std::string stream;      // "stream"
  std::string content;     // "content"
  std::string toolCallId;  // "tool_call_id"
  std::string artifacts;   // "artifacts", raw JSON

  friend bool operator==(const Message&, const Message&) = default;
};

// Encodes the message as one compact JSON object with empty fields omitted,
// in the field order above. Raw values are written compact; in every string
// "<", ">" and "&" are escaped so the text is safe inside a page script.
std::string encodeMessage(const Message& message);

// The longest message the runtime may write; a longer one ends the process
// instead of growing the desktop's memory without bound.
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

// Reads JSON values one after another from a byte stream. Values are expected
// one per line, but any white space between them is skipped.
class MessageDecoder {
 public:
  enum class Step {
    Message,   // out holds the next message
    Null,      // the value was the literal null: nothing to do
    NeedMore,  // feed more bytes, or call finish() at the end of the stream
    End,       // the stream ended cleanly between values
    Failed,    // not a JSON object of the message's shape; error() says why
  };

  void feed(std::string_view bytes);
  // Marks the end of the stream: a value cut off in the middle then fails.
  void finish() { finished_ = true; }
  Step next(Message& out);
  const std::string& error() const { return error_; }

 private:
  bool track();  // advances the completeness scan; true when a value is complete
  Step fail(std::string text);

  std::string buf_;
  size_t start_ = 0;    // first byte of the current value (or of white space before it)
  size_t scan_ = 0;     // bytes up to here have been tracked
  bool begun_ = false;  // the first byte of the current value has been seen
  char first_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  bool finished_ = false;
  std::string error_;
};

// Validates one complete JSON text (a single value with optional white space around it).
Result<void> validateJson(std::string_view text);

// The JSON text without insignificant white space; with escapeHtml, "<", ">"
// and "&" inside strings become \u003c, \u003e and \u0026. U+2028 and U+2029
// are always escaped. The input must be valid JSON.
std::string compactJson(std::string_view text, bool escapeHtml);

}  // namespace kestrune::runtime
