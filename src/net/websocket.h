// A WebSocket connection. Implementations answer pings while reading, enforce
// the incoming message limit given when dialling, and serialise writers so that
// several tasks can each send whole messages. Reading is meant for one task at
// a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::net {

struct WebSocketOptions {
  std::size_t readLimit = 1 << 20;  // bytes per incoming message
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

struct CloseFrame {
  int code = 0;  // 1005 when the peer's close frame carried no status
  std::string reason;
};

// Runs job on a network thread outside every connection's order of work, for
// work that may block and must not hold up the reading (a file call that a
// readEach handler starts). The network threads grow so that one is always
// left for I/O. Started from a readEach handler, the job usually runs on that
// same thread once the handler has returned and the next read is under way,
// so that no other thread has to be woken for it.
void runBlocking(std::function<void()> job);

// Close statuses the WebSocket layer itself uses.
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kCloseTooBig = 1009;

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Next data message (control frames are handled inside). A close frame from
  // the peer ends the read with an error; closedBy() then reports it. A message
  // over the limit fails the read and closes the connection with 1009.
  virtual Result<WsMessage> read(const Context& ctx) = 0;

  // Reads on the network threads instead of the caller's, for a caller that
  // serves a connection: each message goes to onMessage there, one at a time
  // and in order, and reading goes on while it returns true. onMessage must
  // not block (no write() from inside it). Each read must complete within
  // `silence`, and reading also ends when ctx ends; the error that ends the
  // reads goes to onEnd (the text read() would give: ctx's error when it
  // ended, "context deadline exceeded" when a read took longer than
  // `silence`). When onMessage returns false, onEnd gets an empty error.
  // onEnd is the last call of the loop; it runs on a network thread. Never
  // alongside read().
  virtual void readEach(const Context& ctx, Context::Clock::duration silence,
                        std::function<bool(WsMessage&)> onMessage,
                        std::function<void(Error)> onEnd) = 0;

  // One whole message; concurrent writers queue behind each other until their
  // context ends. A failed or abandoned write drops the connection.
  virtual Result<void> write(const Context& ctx, std::string_view data, bool binary = false) = 0;

  // As write(), but returns once the message is on its way: the caller waits
  // only for its turn among the writers (within ctx, as write() does), and
  // done gets the outcome on a network thread, where it must not block.
  // ctx also bounds the sending itself, as it does for write().
  virtual void send(const Context& ctx, std::string data, std::function<void(Result<void>)> done) = 0;

  // As send(), but never waits, not even for the turn: while another writer
  // holds it the message is queued, and goes out (in order) as soon as that
  // writer is done, ahead of writers still waiting in write() or send().
  // For a readEach handler, which must not block. A message whose ctx has
  // ended by the time its turn comes is not sent.
  virtual void post(const Context& ctx, std::string data,
                    std::function<void(Result<void>)> done) = 0;

  // Sends a close frame with the status and reason, waits briefly for the
  // peer's answer within ctx, then drops the connection.
  virtual Result<void> close(const Context& ctx, int code, std::string_view reason) = 0;

  // Drops the connection at once, without a close frame. Any thread; idempotent.
  virtual void drop() = 0;

  // The close frame the peer sent, once a read has ended with one.
  virtual std::optional<CloseFrame> closedBy() const = 0;
};

}  // namespace kestrune::net
