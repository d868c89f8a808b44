/*
 * Runs the local runtime as a child process and exchanges JSON lines with it over its standard
 * streams. Three threads serve the child: one decodes stdout, one copies stderr into the
 * diagnostics, one waits for the exit. A request registers a slot under its id, writes its line
 * and waits on the slot; the stdout thread fills it through route, or passes an event to the
 * handler. When the output ends, that same thread runs finish, which kills the child, fails the
 * waiting requests and reports the exit. mu_ and a slot's own mutex are never held together.
 */
#include "runtime/process.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "platform/child_process.h"
#include "runtime/task_sandbox.h"

extern char** environ;

namespace kestrune::runtime {

namespace fs = std::filesystem;

namespace {

// After the child is gone, a descendant that escaped the tree kill (or that
// outlived a child which ended by itself) could keep an output stream open
// for ever; reading stops waiting for it after this grace.
constexpr auto kOutputGrace = std::chrono::seconds(2);

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const fs::path& python, const fs::path& launcher,
                                                const fs::path& workDir,
                                                std::vector<std::string> env, EventHandler onEvent,
                                                std::shared_ptr<TaskSandbox> sandbox) {
  platform::ChildLaunch launch;
  launch.program = python;
  launch.args = {"-X", "utf8", "-u", launcher.string(), "company-runtime"};
  launch.workDir = workDir;
  launch.env = std::move(env);
  // Nothing a local task started may outlive the runtime, even when the
  // runtime ends by itself.
  launch.endTreeWithChild = true;
  if (sandbox) launch.confinement = sandbox->ruleset();
  auto child = platform::ChildProcess::start(launch);
  if (!child) return fail(child.error());

  std::shared_ptr<Process> p(new Process());
  p->child_ = std::move(*child);
  p->pid_ = p->child_->pid();
  p->onEvent_ = std::move(onEvent);
  p->confined_ = launch.confinement != nullptr;
  p->sandbox_ = std::move(sandbox);
  // This thread and the next use a raw pointer, which stays valid because the destructor joins
  // them. They start after child_ is set, since they use it at once.
  p->stderrCopier_ = std::thread([raw = p.get()] {
    std::string buf(16 * 1024, '\0');
    for (;;) {
      auto n = raw->child_->readStderr(buf.data(), buf.size());
      if (!n || *n == 0) break;
      raw->diagnostics_.write(std::string_view(buf.data(), *n));
    }
    std::lock_guard lock(raw->stderrMu_);
    raw->stderrDone_ = true;
    raw->stderrCv_.notify_all();
  });
  p->exitWatcher_ = std::thread([raw = p.get()] {
    raw->child_->awaitExit();
    std::unique_lock lock(raw->outputMu_);
    // The exit time is stored under outputMu_ for finish, which gives stderr what is left of the
    // same grace. If stdout is still being read after 2 seconds, it is abandoned so that the
    // reader can end.
    raw->exitedAt_ = std::chrono::steady_clock::now();
    if (!raw->outputCv_.wait_until(lock, *raw->exitedAt_ + kOutputGrace,
                                   [&] { return raw->outputDone_; })) {
      lock.unlock();
      raw->child_->abandonStdout();
    }
  });
  // The reader owns a reference, so dropping the outside pointers does not end the child; close()
  // does.
  p->reader_ = std::thread(&Process::readerMain, p);
  return p;
}

Process::~Process() {
  // The reader holds a reference until its very end, so the last owner is
  // either the reader itself or someone who runs after it has finished.
  for (std::thread* t : {&reader_, &stderrCopier_, &exitWatcher_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

void Process::readerMain(std::shared_ptr<Process> self) {
  MessageDecoder decoder;
  std::string buf(64 * 1024, '\0');
  bool protocolFailure = false;
  bool ended = false;
  // One read can hold several messages or part of one, so the inner loop drains the decoder before
  // the next read. An empty read means the end of the stream: finish() then lets the decoder tell
  // a clean end from a value cut off.
  while (!ended) {
    auto n = self->child_->readStdout(buf.data(), buf.size());
    if (!n) {
      protocolFailure = true;
      break;
    }
    if (*n == 0)
      decoder.finish();
    else
      decoder.feed(std::string_view(buf.data(), *n));
    for (;;) {
      Message m;
      auto step = decoder.next(m);
      if (step == MessageDecoder::Step::Message) {
        self->route(std::move(m));
        continue;
      }
      if (step == MessageDecoder::Step::Null) continue;
      if (step == MessageDecoder::Step::NeedMore) break;
      protocolFailure = step == MessageDecoder::Step::Failed;
      if (protocolFailure) logError("read runtime output", Error(decoder.error()));
      ended = true;
      break;
    }
  }
  {
    std::lock_guard lock(self->outputMu_);
    self->outputDone_ = true;
    self->outputCv_.notify_all();
  }
  self->finish(protocolFailure);
}

// Runs on the reader thread, and so does the event handler. A handler that calls request() would
// wait for a reply that only this thread can deliver.
void Process::route(Message&& m) {
  if (!m.id.empty()) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(m.id);
      if (it != pending_.end()) slot = it->second;
    }
    if (!slot) return;  // unknown or already given up: dropped
    std::lock_guard lock(slot->mu);
    if (slot->hasReply) return;
    slot->reply = std::move(m);
    slot->hasReply = true;
    slot->cv.notify_all();
    return;
  }
  if (!m.event.empty() && onEvent_) onEvent_(m);
}

void Process::finish(bool protocolFailure) {
  // Needed even after a clean end of stdout, since the child may still be running and wait() would
  // block.
  close();
  int exitCode = child_->wait();
  // Both streams share one grace, counted from the child's end.
  auto graceEnd = std::chrono::steady_clock::now() + kOutputGrace;
  {
    std::lock_guard lock(outputMu_);
    // The watcher may not have stored the time yet, hence the fallback to now. A child that ended
    // 1.5 seconds ago leaves stderr 0.5 seconds.
    if (exitedAt_) graceEnd = *exitedAt_ + kOutputGrace;
  }
  {
    std::unique_lock lock(stderrMu_);
    if (!stderrCv_.wait_until(lock, graceEnd, [&] { return stderrDone_; })) {
      lock.unlock();
      child_->abandonStderr();
    }
  }
  // Joined before category() is read, so that the copier has written all it will write.
  if (stderrCopier_.joinable()) stderrCopier_.join();
  // The child has ended: its private temporary directory goes now.
  sandbox_.reset();

  std::string category = protocolFailure ? "ipc_decode_error" : diagnostics_.category();
  std::string text = category + " (exit=" + std::to_string(exitCode) + ")";

  std::vector<std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(mu_);
    // Setting done_ under mu_ leaves no gap: a request registered earlier is in waiting, and one
    // registered later sees done_ before it sleeps.
    done_.store(true);
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
    endedCv_.notify_all();
  }
  for (auto& slot : waiting) {
    std::lock_guard lock(slot->mu);
    slot->ended = true;
    slot->cv.notify_all();
  }
  if (onEvent_) {
    Message exit;
    exit.event = "runtime_exit";
    exit.status = "unknown";
    exit.error = std::string(kRuntimeExitPrefix) + text;
    onEvent_(exit);
  }
  std::lock_guard lock(mu_);
  // Set after the exit event has been handled, so waitEnded returns true only then. Calling
  // waitEnded inside the handler would wait until its context ends.
  finished_ = true;
  endedCv_.notify_all();
}

bool Process::waitEnded(const Context& ctx) const {
  // Locking mu_ before notifying closes the gap between the waiter's test of the predicate and its
  // sleep, in which a wake-up would be lost.
  auto token = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    endedCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto pred = [&] { return finished_ || ctx.done(); };
  if (auto deadline = ctx.deadline()) {
    endedCv_.wait_until(lock, *deadline, pred);
  } else {
    endedCv_.wait(lock, pred);
  }
  lock.unlock();
  ctx.removeOnDone(token);
  std::lock_guard relock(mu_);
  return finished_;
}

void Process::close() {
  std::call_once(closeOnce_, [this] {
    // The tree goes first: a request blocked writing to a runtime that stopped
    // reading holds the input until the reader end is gone, and the caller of
    // close() may hold a lock that others wait on.
    kill();
    child_->closeStdin();
  });
}

void Process::kill() {
  if (!child_) return;
  killCount_.fetch_add(1);
  child_->killTree();
}

Result<std::string> Process::request(const Context& ctx, std::string_view method,
                                     const boost::json::value& params) {
  return send(ctx, method, toJson(params, JsonStyle{0, true}));
}

Result<std::string> Process::requestRaw(const Context& ctx, std::string_view method,
                                        std::string_view rawParams) {
  if (rawParams.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return send(ctx, method, "null");
  if (auto valid = validateJson(rawParams); !valid)
    return fail(valid.error().wrap("encode request params"));
  // Compacting also removes line breaks between tokens, so the request stays on one line.
  return send(ctx, method, compactJson(rawParams, true));
}

Result<std::string> Process::send(const Context& ctx, std::string_view method,
                                  std::string paramsJson) {
  // fetch_add returns the old value: from 41 this request becomes "42". The id is sent as a JSON
  // string, and route looks it up as the same text.
  std::string id = std::to_string(seq_.fetch_add(1) + 1);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(mu_);
    // Registered before the line is written, because the reply can arrive before writeStdin
    // returns and route drops unknown ids.
    pending_.emplace(id, slot);
  }
  struct Unregister {
    Process* p;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(p->mu_);
      p->pending_.erase(id);
    }
  } unregister{this, id};

  std::string line = "{\"id\":" + jsonQuote(id, true) + ",\"method\":" + jsonQuote(method, true) +
                     ",\"params\":" + paramsJson + "}\n";
  {
    std::lock_guard lock(writeMu_);
    if (!child_->writeStdin(line)) return fail(kRequestWriteFailed);
  }

  auto token = ctx.onDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cancelled = true;
    slot->cv.notify_all();
  });
  struct RemoveToken {
    const Context& ctx;
    std::uint64_t token;
    ~RemoveToken() { ctx.removeOnDone(token); }
  } removeToken{ctx, token};

  // Declared after the two guards, so it is released before they run: the cancel callback takes
  // this mutex, and Unregister takes mu_.
  std::unique_lock lock(slot->mu);
  auto ready = [&] { return slot->hasReply || slot->ended || slot->cancelled || done_.load(); };
  auto deadline = ctx.deadline();
  while (!ready()) {
    if (deadline) {
      if (slot->cv.wait_until(lock, *deadline) == std::cv_status::timeout &&
          Context::Clock::now() >= *deadline)
        break;
    } else {
      slot->cv.wait(lock);
    }
  }
  // Tested first, so a reply that came in just as the wait ended still counts. The ended process
  // comes next; a passed deadline and a cancellation both give kRequestTimedOut.
  if (slot->hasReply) {
    if (!slot->reply.error.empty()) return fail(slot->reply.error);
    return std::move(slot->reply.result);
  }
  if (slot->ended || done_.load()) return fail(kRequestProcessEnded);
  return fail(kRequestTimedOut);
}

std::vector<std::string> environment(const std::vector<std::string>& base, const std::string& home,
                                     const fs::path& runtimeRoot, const std::string& pathValue,
                                     const std::string& bytecodeCacheDir) {
  // Each is set afresh below, except PYTHONHOME and whichever of the two bytecode variables does
  // not apply, which the child then does not get.
  static constexpr std::string_view removed[] = {"PATH",
                                                 "PYTHONHOME",
                                                 "PYTHONPATH",
                                                 "PYTHONUTF8",
                                                 "KESTRUNE_HOME",
                                                 "PYTHONIOENCODING",
                                                 "PYTHONNOUSERSITE",
                                                 "PYTHONPYCACHEPREFIX",
                                                 "PYTHONDONTWRITEBYTECODE",
                                                 "KESTRUNE_COMPANY_PACKAGES",
                                                 "KESTRUNE_COMPANY_TOOL_BIN"};
  std::vector<std::string> env;
  env.reserve(base.size() + 9);
  for (const auto& entry : base) {
    std::string name = entry.substr(0, entry.find('='));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(std::begin(removed), std::end(removed), name) != std::end(removed)) continue;
    env.push_back(entry);
  }
  // Python gets either a place for its bytecode files or the order to write none, so it does not
  // put them beside the sources in the runtime root.
  if (!bytecodeCacheDir.empty())
    env.push_back("PYTHONPYCACHEPREFIX=" + bytecodeCacheDir);
  else
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("KESTRUNE_HOME=" + home);
  env.push_back("PYTHONNOUSERSITE=1");
  env.push_back("PYTHONUTF8=1");
  env.push_back("PYTHONIOENCODING=utf-8");
  env.push_back("PYTHONPATH=");
  env.push_back("PATH=" + pathValue);
  env.push_back("KESTRUNE_COMPANY_PACKAGES=" + (runtimeRoot / "packages").string());
  env.push_back("KESTRUNE_COMPANY_TOOL_BIN=" + (runtimeRoot / "tools").string());
  return env;
}

std::vector<std::string> environment(const std::string& home, const fs::path& runtimeRoot,
                                     const std::string& pathValue,
                                     const std::string& bytecodeCacheDir) {
  std::vector<std::string> base;
  // environ can be null, for instance after clearenv, hence the test of e itself.
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  return environment(base, home, runtimeRoot, pathValue, bytecodeCacheDir);
}

}  // namespace kestrune::runtime
