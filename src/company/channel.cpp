// The device channel: pairing, the connection task with its heartbeats and
// reconnections, the serving loop, closing, and grant publishing.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>

#include "base/ascii.h"
#include "base/log.h"
#include "company/client_impl.h"
#include "platform/paths.h"

namespace kestrune::company {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kProtocolVersion = 2;
constexpr std::int64_t kHeartbeatSeconds = 15;
constexpr std::size_t kReadLimit = 1 << 20;
constexpr std::size_t kCallSlots = 4;
constexpr std::size_t kProbeCacheSize = 128;
constexpr std::string_view kPairPrefix = "kestrune-pair.";
constexpr std::string_view kDevicePrefix = "kestrune-device.";
constexpr const char* kUnmarshalReason = "failed to unmarshal JSON";

std::int64_t nowUnix() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The steady-clock moment of a Unix time, clamped to a century away.
Context::Clock::time_point steadyAt(std::int64_t unixSeconds) {
  std::int64_t delta = unixSeconds - nowUnix();
  delta = std::clamp<std::int64_t>(delta, -1, std::int64_t(100) * 365 * 24 * 3600);
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto untilWhole = seconds(nowUnix()) + seconds(1) - wall;  // the rest of this second
  return Context::Clock::now() + seconds(delta - 1) +
         std::chrono::duration_cast<Context::Clock::duration>(untilWhole);
}

bool isHexID(std::string_view id) {
  if (id.size() < 32 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string trimmed(std::string_view text) { return std::string(ascii::trim(text)); }

struct Ready {
  std::string type;
  std::string deviceID;
  std::int64_t ownerUserID = 0;
  std::int64_t protocolVersion = 0;
  std::int64_t heartbeatSeconds = 0;
  std::int64_t expiresAt = 0;
  std::string credential;
};

Result<Ready> readyFromJson(const json::value& value) {
  if (value.is_null()) return Ready{};
  if (!value.is_object()) return fail("json: ready is not an object");
  const auto& o = value.get_object();
  Ready r;
  for (auto [key, field] : {std::pair{"type", &r.type}, std::pair{"device_id", &r.deviceID},
                            std::pair{"credential", &r.credential}}) {
    const json::value* v = findField(o, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return fail(std::string("json: wrong type for ") + key);
    *field = std::string(v->get_string());
  }
  for (auto [key, field] : {std::pair{"owner_user_id", &r.ownerUserID},
                            std::pair{"protocol_version", &r.protocolVersion},
                            std::pair{"heartbeat_seconds", &r.heartbeatSeconds},
                            std::pair{"expires_at", &r.expiresAt}}) {
    const json::value* v = findField(o, key);
    if (!v || v->is_null()) continue;
    auto n = asInt64(*v);
    if (!n) return fail(std::string("json: wrong type for ") + key);
    *field = *n;
  }
  return r;
}

bool readyAcceptable(const Ready& r, bool pairing) {
  if (r.type != "ready") return false;
  if (r.protocolVersion != kProtocolVersion) return false;
  if (r.deviceID.empty()) return false;
  if (r.ownerUserID <= 0) return false;
  if (r.expiresAt <= nowUnix()) return false;
  if (r.heartbeatSeconds != kHeartbeatSeconds) return false;
  if (pairing && (r.credential.size() < 16 || !r.credential.starts_with(kDevicePrefix))) return false;
  return true;
}

struct Connected {
  std::shared_ptr<net::WebSocket> ws;
  Ready ready;
};

// A failed attempt: its error and the status of the server's close frame, if one ended it.
struct Failure {
  Error error;
  int closeCode = 0;
};

json::array grantArray(const std::vector<files::Grant>& grants) {
  json::array out;
  for (const auto& g : grants) out.push_back(files::grantChannelJson(g));
  return out;
}

// The four call slots of one connection: a slot is taken before a call starts
// and freed when its result has been sent.
class CallSlots {
 public:
  bool tryTake() {
    std::size_t busy = busy_.load();
    while (busy < kCallSlots) {
      if (busy_.compare_exchange_weak(busy, busy + 1)) return true;
    }
    return false;
  }
  void release() { --busy_; }

 private:
  std::atomic<std::size_t> busy_{0};
};

// The calls of one connection, run one after another as one blocking job of
// the network pool. The file service runs calls one at a time anyway (a call
// holds its lock throughout), so calls waiting here rather than on that lock
// change nothing but this: they hold no network thread meanwhile.
class CallQueue : public std::enable_shared_from_this<CallQueue> {
 public:
  void submit(std::function<void()> call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
      if (running_) return;
      running_ = true;
    }
    net::runBlocking([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(mu_);
        if (calls_.empty()) {
          running_ = false;
          return;
        }
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> calls_;
  bool running_ = false;
};

// Call ids of the file calls in flight and the cancel of each call's context.
class ActiveCalls {
 public:
  bool insert(const std::string& id, const Context& ctx) {
    std::lock_guard lock(mu_);
    return calls_.emplace(id, ctx).second;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }
  void cancel(const std::string& id) {
    std::optional<Context> ctx;
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(id); it != calls_.end()) ctx = it->second;
    }
    if (ctx) ctx->cancel();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Context, std::less<>> calls_;
};

}  // namespace

struct Session {
  Context ctx;
  std::string root;
  json::object hello;  // the reconnection hello
  Ready ready;         // the pairing ready: identity and end of the session
  std::string platform;
  bool expired() const { return nowUnix() >= ready.expiresAt; }
};

std::string channelMessage(const json::object& message) {
  std::string out = toJson(message, JsonStyle{.indent = 0, .escapeHtml = true});
  out.push_back('\n');
  return out;
}

std::string channelURL(std::string_view root) {
  std::string url(root);
  if (url.starts_with("http")) url.replace(0, 4, "ws");
  return url + "/api/devices/ws";
}

std::string deviceName(std::string_view hostName) {
  if (hostName.empty() || hostName.size() > 80) return kDefaultDeviceName;
  return std::string(hostName);
}

json::object statusToJson(const Status& status) {
  json::object out;
  out["state"] = status.State;
  out["device_id"] = status.DeviceID;
  out["owner_user_id"] = status.OwnerUserID;
  out["expires_at"] = status.ExpiresAt;
  return out;
}

namespace {

std::expected<Connected, Failure> connect(Client::Impl& impl, const Context& ctx, const std::string& root,
                                          const json::object& hello, bool pairing) {
  int refused = 0;
  net::WebSocketOptions wsOptions;
  wsOptions.readLimit = kReadLimit;
  auto dialed = impl.httpClient.dialWebSocket(ctx, channelURL(root), wsOptions, &refused);
  if (!dialed) {
    if (refused > 0 && refused < 500) return std::unexpected(Failure{Error(kChannelRejected)});
    return std::unexpected(Failure{dialed.error()});
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);
  if (auto sent = ws->write(ctx, channelMessage(hello)); !sent) {
    ws->drop();
    return std::unexpected(Failure{sent.error()});
  }
  auto message = ws->read(ctx);
  if (!message) {
    auto frame = ws->closedBy();
    ws->drop();
    return std::unexpected(Failure{message.error(), frame ? frame->code : 0});
  }
  auto parsed = parseJson(message->data);
  Result<Ready> ready = parsed ? readyFromJson(*parsed) : Result<Ready>(fail(parsed.error()));
  if (!ready) {
    ws->close(ctx.withTimeout(impl.options.send), net::kCloseInvalidPayload, kUnmarshalReason);
    return std::unexpected(Failure{Error(std::string(kUnmarshalReason) + ": " + ready.error().message())});
  }
  if (!readyAcceptable(*ready, pairing)) {
    ws->drop();
    return std::unexpected(Failure{Error(kIncompatibleProtocol)});
  }
  return Connected{std::move(ws), std::move(*ready)};
}

bool sendMessage(const Context& serving, net::WebSocket& conn, const std::string& text,
                 milliseconds limit) {
  Context ctx = serving.withTimeout(limit);
  auto sent = conn.write(ctx, text);
  ctx.cancel();
  return sent.has_value();
}

// What the reads hand to the serving thread: answers that may wait (all but
// file results), and how the connection ends.
struct ServingControl {
  struct Item {
    enum class Kind {
      Answer,  // send text; a failed send ends the connection
      Close,   // close with closeCode and closeReason, then end with failure
    };
    Kind kind = Kind::Answer;
    std::string text;
    int closeCode = 0;
    const char* closeReason = "";
    Failure failure;
  };
  std::mutex mu;
  std::condition_variable cv;  // items or the end of the reads
  std::deque<Item> items;
  bool readsEnded = false;
  Error readError;  // what ended the reads, once readsEnded
  int resultsSending = 0;  // calls started and not yet answered; they use the serving object
  std::condition_variable drained;  // resultsSending reached zero

  void push(Item item) {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
    cv.notify_one();
  }
};

// What a support engineer needs of a file call; never its content.
void logFileCall(const files::Files& files, const files::Frame& call,
                 const files::FileResult& result) {
  std::string grant = call.GrantID;
  for (const files::Grant& g : files.Grants())
    if (g.ID == call.GrantID) grant = g.Name;
  std::string path = result.Path;
  if (path.empty() && call.Arguments)
    if (auto it = call.Arguments->find("path");
        it != call.Arguments->end() && it->value().is_string())
      path = std::string(it->value().get_string());
  std::string line = "file call " + call.Tool + " grant " + logQuoted(grant) + " path " +
                     logQuoted(path) + ": " + (result.Status.empty() ? result.Kind : result.Status);
  if (!result.Error.empty()) line += " (" + result.Error + ")";
  if (!result.OperationID.empty()) line += " operation " + result.OperationID;
  logLine(line);
}

// Serves one connection until it ends.
//
// Frames are read and checked on the network threads. A file call runs as a
// blocking job of the network pool, usually on the very thread that read it
// (when no other call of the connection runs), and sends its result from
// there: on the way from the socket to the file and back no thread waits for
// another. Busy answers are posted from the reading thread; probe answers,
// closing and the end of the connection are left to the serving thread, the
// one that calls serve().
class FileServer {
 public:
  FileServer(Client::Impl& impl, const Session& s, std::shared_ptr<net::WebSocket> conn)
      : impl_(impl),
        session_(s),
        opts_(impl.options),
        conn_(std::move(conn)),
        serving_(s.ctx.withDeadline(steadyAt(s.ready.expiresAt))) {}
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Returns the error that ends the connection, once the reads, the
  // heartbeats and the sending of every call's result have ended: they all
  // use this object.
  Failure serve();

 private:
  // The kinds of message a server sends; each has its handler.
  enum class FrameKind { HeartbeatAck, Cancel, FileCall, ProbeCall, Unknown };
  // Where the connection is, as the serving thread sees it.
  enum class State {
    Serving,  // answers go out as the reads hand them over
    Ending,   // the end is decided (ending_); what the reads still hand over is dropped
  };

  static FrameKind kindOf(const files::Frame& frame);

  // On a network thread, one message at a time; false stops the reads.
  bool onMessage(net::WsMessage& message);
  bool onCancel(const files::Frame& frame);
  bool onFileCall(files::Frame frame);
  bool onProbeCall(const files::Frame& frame);

  // A call of this device and owner, within its own and the session's time.
  bool inSession(const files::Frame& call) const;
  void postBusy(const std::string& callID);
  // On the connection's call queue.
  void runCall(const Context& callCtx, const files::Frame& call);
  // Stops the reads; the serving thread closes the connection and ends with failure.
  bool closing(int code, const char* reason, Failure failure);
  void answer(std::string text);

  // On the serving thread.
  void handle(ServingControl::Item item);
  void closeWith(int code, const char* reason);
  void endWith(Failure failure);
  Failure end(Failure failure);

  void sendHeartbeats();

  Client::Impl& impl_;
  const Session& session_;
  const ClientOptions& opts_;
  const std::shared_ptr<net::WebSocket> conn_;
  Context serving_;
  std::thread heartbeats_;
  ActiveCalls active_;
  CallSlots slots_;
  std::shared_ptr<CallQueue> calls_ = std::make_shared<CallQueue>();
  std::map<std::string, std::string, std::less<>> probeAnswers_;  // the reads' own
  std::shared_ptr<ServingControl> control_ = std::make_shared<ServingControl>();
  State state_ = State::Serving;  // the serving thread's own
  Failure ending_;                // once Ending
};

Failure FileServer::serve() {
  heartbeats_ = std::thread([this] { sendHeartbeats(); });

  conn_->readEach(
      serving_, opts_.silence, [this](net::WsMessage& message) { return onMessage(message); },
      [control = control_](Error ended) {
        std::lock_guard lock(control->mu);
        control->readError = std::move(ended);
        control->readsEnded = true;
        control->cv.notify_one();
      });

  // Sends and ends in the order the reads asked for them; the first end
  // wins. Returns only once the reads have ended: they use this object.
  for (;;) {
    std::unique_lock lock(control_->mu);
    control_->cv.wait(lock, [&] { return !control_->items.empty() || control_->readsEnded; });
    if (control_->items.empty()) break;  // the reads have ended and nothing is left
    ServingControl::Item item = std::move(control_->items.front());
    control_->items.pop_front();
    lock.unlock();
    if (state_ == State::Serving) handle(std::move(item));
  }
  if (state_ == State::Serving) {
    auto frame = conn_->closedBy();
    endWith(Failure{control_->readError, frame ? frame->code : 0});
  }
  return end(std::move(ending_));
}

FileServer::FrameKind FileServer::kindOf(const files::Frame& frame) {
  if (frame.Type == "heartbeat_ack") return FrameKind::HeartbeatAck;
  if (frame.Type == "cancel") return FrameKind::Cancel;
  if (frame.Type != "call") return FrameKind::Unknown;
  bool fileTool = frame.Tool == "local_read_file" || frame.Tool == "local_write_file" ||
                  frame.Tool == "local_list_directory" || frame.Tool == "local_operation_status";
  return fileTool ? FrameKind::FileCall : FrameKind::ProbeCall;
}

bool FileServer::onMessage(net::WsMessage& message) {
  auto parsed = parseJson(message.data);
  Result<files::Frame> decoded =
      parsed ? files::frameFromJson(*parsed) : Result<files::Frame>(fail(parsed.error()));
  if (!decoded) {
    return closing(
        net::kCloseInvalidPayload, kUnmarshalReason,
        Failure{Error(std::string(kUnmarshalReason) + ": " + decoded.error().message())});
  }
  switch (kindOf(*decoded)) {
    case FrameKind::HeartbeatAck:
      return true;
    case FrameKind::Cancel:
      return onCancel(*decoded);
    case FrameKind::FileCall:
      return onFileCall(std::move(*decoded));
    case FrameKind::ProbeCall:
      return onProbeCall(*decoded);
    case FrameKind::Unknown:
      break;
  }
  return closing(4002, "unknown_frame", Failure{Error(kIncompatibleProtocol)});
}

bool FileServer::onCancel(const files::Frame& frame) {
  active_.cancel(frame.CallID);
  if (auto it = probeAnswers_.find(frame.CallID); it != probeAnswers_.end()) answer(it->second);
  return true;
}

bool FileServer::inSession(const files::Frame& call) const {
  std::int64_t now = nowUnix();
  return !call.CallID.empty() && call.CallID.size() <= 64 &&
         call.DeviceID == session_.ready.deviceID &&
         call.OwnerUserID == session_.ready.ownerUserID && now < call.ExpiresAt &&
         call.ExpiresAt <= session_.ready.expiresAt;
}

bool FileServer::onFileCall(files::Frame frame) {
  if (!inSession(frame))
    return closing(4002, "invalid_call", Failure{Error(kIncompatibleProtocol)});
  if (!isHexID(frame.CallID) || !isHexID(frame.TaskID) || !isHexID(frame.GrantID) ||
      frame.AgentID.empty() || frame.AgentID.size() > 128 || frame.ThreadID.empty() ||
      frame.ThreadID.size() > 128 || frame.GrantVersion < 1)
    return closing(4002, "invalid_file_scope", Failure{Error(kIncompatibleProtocol)});
  Context callCtx = serving_.withDeadline(steadyAt(frame.ExpiresAt));
  if (!active_.insert(frame.CallID, callCtx)) {
    callCtx.cancel();  // the same call is still running; it answers once
    return true;
  }
  if (!slots_.tryTake()) {
    callCtx.cancel();
    active_.remove(frame.CallID);
    postBusy(frame.CallID);
    return true;
  }
  {
    std::lock_guard lock(control_->mu);
    ++control_->resultsSending;
  }
  calls_->submit([this, callCtx, call = std::move(frame)] { runCall(callCtx, call); });
  return true;
}

void FileServer::postBusy(const std::string& callID) {
  json::object busy{{"call_id", callID},
                    {"result", files::fileResultToJson(files::failure("device_busy"))},
                    {"type", "result"}};
  // Posted from the reading thread: through the serving thread every busy
  // answer cost two wake-ups and a blocking write that held the writers'
  // turn, so that while a server kept more calls in flight than there are
  // slots, the busy answers kept the results (and with them the slots)
  // waiting.
  Context sendCtx = serving_.withTimeout(opts_.send);
  conn_->post(sendCtx, channelMessage(busy), [sendCtx](Result<void>) { sendCtx.cancel(); });
}

void FileServer::runCall(const Context& callCtx, const files::Frame& call) {
  files::FileResult result =
      opts_.execute ? opts_.execute(callCtx, call) : impl_.files.Execute(callCtx, call);
  logFileCall(impl_.files, call, result);
  if (auto watchers = impl_.watchers(); watchers && watchers->onFileCall)
    watchers->onFileCall(call, result);
  json::object message{
      {"call_id", call.CallID}, {"result", files::fileResultToJson(result)}, {"type", "result"}};
  // The job does not wait for the sending, not even for the writers' turn:
  // the slot is freed once the result is out, on the network thread that
  // sent it. That thread lets go of this object before the serving thread
  // may see the last result sent.
  Context sendCtx = serving_.withTimeout(opts_.send);
  conn_->post(sendCtx, channelMessage(message),
              [this, control = control_, sendCtx, callCtx, id = call.CallID](Result<void>) {
                sendCtx.cancel();
                slots_.release();
                active_.remove(id);
                callCtx.cancel();
                std::lock_guard lock(control->mu);
                if (--control->resultsSending == 0) control->drained.notify_all();
              });
}

bool FileServer::onProbeCall(const files::Frame& frame) {
  if (!inSession(frame) || frame.Tool != "device_status" ||
      frame.TaskID != "probe:" + frame.CallID || (frame.Arguments && !frame.Arguments->empty()))
    return closing(4002, "invalid_call", Failure{Error(kIncompatibleProtocol)});
  auto it = probeAnswers_.find(frame.CallID);
  if (it == probeAnswers_.end()) {
    if (probeAnswers_.size() >= kProbeCacheSize) probeAnswers_.clear();
    json::object probe{{"call_id", frame.CallID},
                       {"result", json::object{{"platform", session_.platform},
                                               {"protocol_version", kProtocolVersion}}},
                       {"type", "result"}};
    it = probeAnswers_.emplace(frame.CallID, channelMessage(probe)).first;
  }
  answer(it->second);
  return true;
}

bool FileServer::closing(int code, const char* reason, Failure failure) {
  ServingControl::Item item;
  item.kind = ServingControl::Item::Kind::Close;
  item.closeCode = code;
  item.closeReason = reason;
  item.failure = std::move(failure);
  control_->push(std::move(item));
  return false;
}

void FileServer::answer(std::string text) {
  ServingControl::Item item;
  item.kind = ServingControl::Item::Kind::Answer;
  item.text = std::move(text);
  control_->push(std::move(item));
}

void FileServer::handle(ServingControl::Item item) {
  switch (item.kind) {
    case ServingControl::Item::Kind::Answer:
      if (!sendMessage(serving_, *conn_, item.text, opts_.send)) {
        endWith(Failure{Error("send probe result failed")});
        serving_.cancel();  // stops the reads
      }
      return;
    case ServingControl::Item::Kind::Close:
      closeWith(item.closeCode, item.closeReason);
      endWith(std::move(item.failure));
      return;
  }
}

void FileServer::closeWith(int code, const char* reason) {
  Context ctx = serving_.withTimeout(opts_.send);
  conn_->close(ctx, code, reason);
  ctx.cancel();
}

void FileServer::endWith(Failure failure) {
  ending_ = std::move(failure);
  state_ = State::Ending;
}

Failure FileServer::end(Failure failure) {
  serving_.cancel();
  heartbeats_.join();
  // Calls still running end quickly now: their contexts are cancelled, and
  // their results are not sent.
  std::unique_lock lock(control_->mu);
  control_->drained.wait(lock, [&] { return control_->resultsSending == 0; });
  return failure;
}

void FileServer::sendHeartbeats() {
  const std::string heartbeat = channelMessage(json::object{{"type", "heartbeat"}});
  while (!serving_.waitFor(opts_.heartbeat)) {
    if (!sendMessage(serving_, *conn_, heartbeat, opts_.send)) {
      serving_.cancel();
      return;
    }
  }
}

company::Status stateOnly(const char* state) {
  company::Status status;
  status.State = state;
  return status;
}

bool endsSession(int closeCode) {
  return closeCode == 4001 || closeCode == 4002 || closeCode == 4403 || closeCode == 4404;
}

// The connection task of one device session.
void run(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Session> s,
         std::shared_ptr<net::WebSocket> conn) {
  const ClientOptions& opts = impl->options;
  // Why the session ends, for its watchers.
  std::string reason;
  for (;;) {
    Failure ended = FileServer(*impl, *s, conn).serve();
    conn->drop();
    if (s->ctx.done() || s->expired() || ended.error.message() == kIncompatibleProtocol) break;
    if (endsSession(ended.closeCode)) {
      reason = "server";
      break;
    }
    logError("device channel lost", ended.error);
    {
      std::lock_guard lock(impl->mu);
      impl->conn.reset();
      impl->status.State = "reconnecting";
    }
    impl->reportStatus();
    milliseconds delay = opts.firstBackoff;
    std::shared_ptr<net::WebSocket> next;
    for (;;) {
      // The wait ends early when the session ends, by Close or by its expiry.
      Context waiting = s->ctx.withDeadline(steadyAt(s->ready.expiresAt));
      bool ended = waiting.waitFor(delay) && waiting.done() && (s->ctx.done() || s->expired());
      waiting.cancel();
      if (ended || s->ctx.done() || s->expired()) break;
      auto grants = impl->files.Grants();
      if (grants.empty()) {
        s->hello.erase("grants");
      } else {
        s->hello["grants"] = grantArray(grants);
      }
      Context attempt = s->ctx.withTimeout(opts.handshake);
      auto connected = connect(*impl, attempt, s->root, s->hello, false);
      attempt.cancel();
      if (!connected) {
        const Failure& f = connected.error();
        if (f.closeCode == 4001 || f.closeCode == 4002 ||
            f.error.message() == kIncompatibleProtocol || f.error.message() == kChannelRejected) {
          reason = "server";
          break;
        }
        delay = std::min(delay * 2, opts.maxBackoff);
        continue;
      }
      const Ready& r = connected->ready;
      if (r.deviceID != s->ready.deviceID || r.ownerUserID != s->ready.ownerUserID ||
          r.expiresAt != s->ready.expiresAt) {
        logLine("device channel: the server answered with another device identity");
        connected->ws->drop();
        reason = "server";
        break;
      }
      std::lock_guard lock(impl->mu);
      if (s->ctx.done()) {
        connected->ws->drop();
        break;
      }
      impl->conn = connected->ws;
      impl->status.State = "online";
      logLine("device channel: online again");
      next = connected->ws;
      break;
    }
    if (!next) break;
    impl->reportStatus();
    conn = std::move(next);
  }
  if (!s->ctx.done() && s->expired()) reason = "expired";
  {
    std::lock_guard lock(impl->mu);
    impl->files.Reset();
    impl->credential.clear();
    impl->cancel.reset();
    impl->conn.reset();
    if (impl->status.State != "unpaired") impl->status = stateOnly("disconnected");
    logLine("device channel: session ended; state " + impl->status.State);
  }
  impl->reportStatus(reason);
}

files::Files makeFiles(const ClientOptions& options) {
  if (options.journal) return files::Files(*options.journal);
  return files::Files();
}

}  // namespace

Client::Impl::Impl(ClientOptions opts) : options(std::move(opts)), files(makeFiles(options)) {
  files.setRetention(options.journalRetention);
}


void Client::Impl::reportStatus(const std::string& reason) {
  company::Status now;
  std::shared_ptr<const ChannelEvents> watching;
  {
    std::lock_guard lock(mu);
    now = status;
    watching = events;
  }
  if (watching && watching->onStatus) watching->onStatus(now, reason);
}

std::shared_ptr<const ChannelEvents> Client::Impl::watchers() const {
  std::lock_guard lock(mu);
  return events;
}

void Client::setEvents(ChannelEvents events) {
  auto shared = std::make_shared<const ChannelEvents>(std::move(events));
  std::lock_guard lock(impl_->mu);
  impl_->events = std::move(shared);
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() { Close(false); }

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<Client>(std::move(options));
}

files::Files& Client::Files() { return impl_->files; }

company::Status Client::Status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

Result<void> Client::Pair(const Context& ctx, std::string_view root, std::string_view code,
                          std::string_view name, std::string_view platform) {
  auto base = BaseURL(root);
  if (!base) return fail(base.error());
  std::string pairingCode = trimmed(code);
  if (!pairingCode.starts_with(kPairPrefix) || pairingCode.size() > 128) return fail(kInvalidPairingCode);
  if (platform != "windows" && platform != "darwin") return fail(kUnsupportedPlatform);

  auto session = std::make_shared<Session>(Session{Context::background().withCancel(), *base, {}, {},
                                                   std::string(platform)});
  std::thread finished;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cancel) return fail(kDisconnectFirst);
    impl_->cancel = session->ctx;
    impl_->status = stateOnly("connecting");
    finished = std::move(impl_->runner);
  }
  impl_->reportStatus();
  // The previous connection task has passed its last step; collect it.
  if (finished.joinable()) finished.join();
  impl_->files.Reset();

  json::object hello;
  hello["type"] = "pair";
  hello["credential"] = pairingCode;
  hello["protocol_version"] = kProtocolVersion;
  hello["name"] = std::string(name);
  hello["platform"] = std::string(platform);
  hello["capabilities"] = json::array{"device_status", "local_files"};

  Context handshake = ctx.withTimeout(impl_->options.handshake);
  auto token = session->ctx.onDone([handshake] { handshake.cancel(); });
  auto connected = connect(*impl_, handshake, *base, hello, true);
  session->ctx.removeOnDone(token);
  handshake.cancel();
  if (!connected) {
    logError("pair device", connected.error().error);
    session->ctx.cancel();
    {
      std::lock_guard lock(impl_->mu);
      impl_->cancel.reset();
      impl_->status = stateOnly("unpaired");
    }
    impl_->reportStatus();
    return fail(kPairingFailed);
  }

  std::unique_lock lock(impl_->mu);
  if (session->ctx.done()) {
    impl_->cancel.reset();
    impl_->status = stateOnly("unpaired");
    connected->ws->drop();
    lock.unlock();
    impl_->reportStatus();
    return fail(kPairingCancelled);
  }
  const Ready& ready = connected->ready;
  impl_->conn = connected->ws;
  impl_->status = company::Status{.State = "online",
                                  .DeviceID = ready.deviceID,
                                  .OwnerUserID = ready.ownerUserID,
                                  .ExpiresAt = ready.expiresAt};
  impl_->credential = ready.credential;
  logLine("device paired with " + std::string(*base) + ": device " + ready.deviceID + ", account " +
          std::to_string(ready.ownerUserID) + "; state online");

  session->ready = ready;
  session->hello["type"] = "hello";
  session->hello["credential"] = ready.credential;
  session->hello["protocol_version"] = kProtocolVersion;
  session->hello["name"] = std::string(name);
  session->hello["platform"] = std::string(platform);
  session->hello["capabilities"] = json::array{"device_status", "local_files"};
  impl_->runner = std::thread(run, impl_, session, connected->ws);
  lock.unlock();
  impl_->reportStatus();
  return {};
}

void Client::Close(bool revoke) {
  std::shared_ptr<net::WebSocket> conn;
  std::optional<Context> cancel;
  std::thread runner;
  {
    std::lock_guard lock(impl_->mu);
    conn = impl_->conn;
    cancel = impl_->cancel;
    impl_->status = stateOnly("unpaired");
    impl_->credential.clear();
    if (impl_->runner.joinable() && impl_->runner.get_id() != std::this_thread::get_id())
      runner = std::move(impl_->runner);
  }
  impl_->reportStatus();
  if (conn && revoke) {
    logLine("device channel: closing and revoking this device");
    Context ctx = Context::background().withTimeout(impl_->options.revoke);
    conn->write(ctx, channelMessage(json::object{{"type", "revoke"}}));
  }
  if (cancel) cancel->cancel();
  if (conn) conn->drop();
  impl_->files.Reset();
  if (runner.joinable()) runner.join();
}

Result<RuntimeIdentity> Client::RuntimeIdentity() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->status.State != "online" || impl_->credential.empty() ||
      nowUnix() >= impl_->status.ExpiresAt)
    return fail(kDeviceNotConnected);
  return company::RuntimeIdentity{impl_->status, impl_->credential};
}

std::vector<files::Grant> Client::Grants() const { return impl_->files.Grants(); }

Result<void> Client::Impl::publishGrants(const Context& ctx) {
  std::shared_ptr<net::WebSocket> live;
  {
    std::lock_guard lock(mu);
    live = conn;
  }
  if (!live) return {};
  json::object message{{"grants", grantArray(files.Grants())}, {"type", "grants"}};
  Context limited = ctx.withTimeout(options.send);
  auto sent = live->write(limited, channelMessage(message));
  limited.cancel();
  return sent;
}

Result<files::Grant> Client::AddGrant(const Context& ctx, const std::filesystem::path& directory,
                                      bool writable, bool consent) {
  if (Status().State != "online") return fail(kConnectDeviceFirst);
  // Adding opens the directory (the disk): not under the client's lock, which
  // status calls need.
  Result<files::Grant> grant = impl_->files.Add(directory, writable, consent);
  if (!grant) return grant;
  if (auto published = impl_->publishGrants(ctx); !published) {
    impl_->files.Revoke(grant->ID);
    logError("grant " + logQuoted(grant->Name) + " withdrawn: publish grants", published.error());
    return fail(published.error());
  }
  logLine("grant added: " + logQuoted(grant->Name) + " (" + grant->ID + ", " +
          (grant->Writable ? "writable" : "read-only") + ", company use " +
          (grant->AllowCompany ? "allowed" : "not allowed") + ")");
  return grant;
}

Result<void> Client::RevokeGrant(const Context& ctx, std::string_view id) {
  impl_->files.Revoke(id);
  logLine("grant revoked: " + logQuoted(id));
  return impl_->publishGrants(ctx);
}

std::vector<files::FileResult> Client::Results() const {
  company::Status status = Status();
  return impl_->files.Results(status.DeviceID, status.OwnerUserID);
}

Result<std::filesystem::path> Client::ResultPath(std::string_view operationID) const {
  company::Status status = Status();
  return impl_->files.ResultPath(status.DeviceID, status.OwnerUserID, operationID);
}

}  // namespace kestrune::company
