// A WebSocket connection. Implementations answer pings while reading, enforce
// the incoming message limit given when dialling, and serialise writers so that
// several tasks can each send whole messages. Reading is meant for one task at
// a time.
#pragma once

#include <cstddef>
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

  // One whole message; concurrent writers queue behind each other until their
  // context ends. A failed or abandoned write drops the connection.
  virtual Result<void> write(const Context& ctx, std::string_view data, bool binary = false) = 0;

  // Sends a close frame with the status and reason, waits briefly for the
  // peer's answer within ctx, then drops the connection.
  virtual Result<void> close(const Context& ctx, int code, std::string_view reason) = 0;

  // Drops the connection at once, without a close frame. Any thread; idempotent.
  virtual void drop() = 0;

  // The close frame the peer sent, once a read has ended with one.
  virtual std::optional<CloseFrame> closedBy() const = 0;
};

}  // namespace kestrune::net
