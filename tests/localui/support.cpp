/*
 * Implements the test helpers: zip archives built in memory, an HTTP client with time-outs, and
 * child processes whose output is read through a pipe. Conn's reads start an asynchronous Beast or
 * Asio operation and pass it to runFor, which drives the connection's own io_context until the
 * operation ends or time runs out. Child owns a process and the read end of its output pipe, and
 * Upstream builds on both by starting a Python server, learning its port from the first output
 * line and talking to it through Conn. Failures are mostly thrown as exceptions, which gtest
 * reports as test failures.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrune::test {

std::string makeZip(const std::map<std::string, std::string>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip source");
  // The archive takes over one reference to the source and drops it in zip_close. This second one
  // keeps the buffer alive so the finished bytes can be read afterwards.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip open");
  std::vector<std::string> keep;
  // libzip reads the file contents only in zip_close, so the copies must stay where they are until
  // then. Without the reserve, growth would move the strings, and a short one such as "# guide"
  // may hold its characters inside the object, leaving an earlier data() pointer dangling.
  keep.reserve(files.size());
  for (const auto& [name, content] : files) {
    if (name.ends_with("/")) {
      // The slash is cut off because zip_dir_add appends one itself.
      zip_dir_add(z, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    keep.push_back(content);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error("zip add");
    // A fixed time, so validators in tests are predictable.
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), 1700000000, 0);
  }
  // Only now is the archive written into out, so its size and bytes can be read from here on.
  if (zip_close(z) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

std::string dashboardZip() {
  std::ifstream in(std::string(KESTRUNE_BINARY_DIR) + "/assets/company-dashboard.zip", std::ios::binary);
  std::stringstream ss;
  // If the file could not be opened, nothing is copied and the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Runs the io_context until the operation completes, or cancels it after the
// time-out and reports that.
template <class Start>
void runFor(net::io_context& ioc, tcp::socket& socket, std::chrono::seconds timeout, Start&& start) {
  bool done = false;
  beast::error_code result;
  // The handler refers to done and result on this stack frame, so runFor must not leave while the
  // operation is still pending.
  start([&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  // An io_context that ran out of work stays stopped, and the next run would return at once
  // without this restart.
  ioc.restart();
  ioc.run_for(timeout);
  if (!done) {
    beast::error_code ignore;
    // Cancelling only queues the handler. The second run lets it finish before the exception
    // unwinds the locals it refers to.
    socket.cancel(ignore);
    ioc.restart();
    ioc.run();
    throw std::runtime_error("timed out waiting for the server");
  }
  if (result) throw beast::system_error(result);
}

}  // namespace

Conn::Conn(int port, std::chrono::seconds) : socket_(ioc_) {
  socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}

void Conn::send(const std::string& raw) { net::write(socket_, net::buffer(raw)); }

void Conn::send(const http::request<http::string_body>& req) { http::write(socket_, req); }

Reply Conn::read(bool head) {
  http::response_parser<http::string_body> parser;
  // Raises Beast's default body limit to 4 GiB, so large answers are not rejected by the client.
  parser.body_limit(1ull << 32);
  if (head) parser.skip(true);
  runFor(ioc_, socket_, std::chrono::seconds(15), [&](auto done) {
    // Bytes received beyond this answer stay in buffer_ and are used first by the next read on the
    // connection.
    http::async_read(socket_, buffer_, parser, [done](beast::error_code ec, size_t) mutable { done(ec); });
  });
  Reply reply;
  auto msg = parser.release();
  reply.status = msg.result_int();
  reply.headers = msg.base();
  reply.body = std::move(msg.body());
  return reply;
}

Reply Conn::readHeader() {
  // Starts a fresh parser and drops the state of any earlier answer. It stays in the member so
  // that readBodySome can continue where the header ended.
  parser_.emplace();
  parser_->body_limit(1ull << 40);
  runFor(ioc_, socket_, std::chrono::seconds(15), [&](auto done) {
    http::async_read_header(socket_, buffer_, *parser_, [done](beast::error_code ec, size_t) mutable { done(ec); });
  });
  Reply reply;
  reply.status = parser_->get().result_int();
  reply.headers = parser_->get().base();
  return reply;
}

// Needs an earlier readHeader, which creates the parser. The result can be longer than want,
// because each round keeps all it received.
std::string Conn::readBodySome(size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want && !parser_->is_done()) {
    parser_->get().body().data = buf;
    parser_->get().body().size = sizeof buf;
    runFor(ioc_, socket_, std::chrono::seconds(15), [&](auto done) {
      http::async_read_some(socket_, buffer_, *parser_, [done](beast::error_code ec, size_t) mutable {
        // need_buffer only says that buf is full, so it counts as success and the loop offers the
        // buffer again.
        done(ec == http::error::need_buffer ? beast::error_code() : ec);
      });
    });
    // Beast lowers size to the room left, so 65236 remaining of 65536 means that 300 bytes were
    // written.
    out.append(buf, sizeof buf - parser_->get().body().size);
  }
  return out;
}

bool Conn::closedByPeer() {
  char byte;
  bool closed = false;
  try {
    runFor(ioc_, socket_, std::chrono::seconds(15), [&](auto done) {
      // Reads from the socket directly, past buffer_, so earlier answers must have been read
      // completely. A byte that does arrive is consumed.
      socket_.async_read_some(net::buffer(&byte, 1), [done, &closed](beast::error_code ec, size_t) mutable {
        closed = static_cast<bool>(ec);
        // Reports success even on an error, so that a closed connection is not thrown by runFor
        // and only a time-out reaches the catch.
        done({});
      });
    });
  } catch (const std::exception&) {
    return false;
  }
  return closed;
}

http::request<http::string_body> makeRequest(http::verb method, const std::string& target, int port,
                                             const std::string& cookie) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  return req;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as descriptor 1
  // does not inherit the flag and becomes its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) envStrings.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, since adding strings could move them.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // There is no PATH search, so argv[0] must be the path of the program. The error comes back as
  // the return value, not in errno.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // A constructor that throws gets no destructor call, so the read end has to be closed here by
  // hand.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  out_ = fds[0];
}

Child::~Child() {
  kill();
  if (out_ >= 0) ::close(out_);
}

void Child::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    // Marks the process as reaped. A later kill or the destructor then does nothing, instead of
    // signalling a process id that may have been reused.
    pid_ = -1;
  }
}

std::optional<std::string> Child::readLine(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are handed out before the clock is checked. One read may bring several lines,
    // and text without a newline stays in pending_ for later calls or for wait.
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Keeps draining the pipe while waiting, so a child with much output does not block on a full
// pipe. On time-out it kills the child and returns -1, still handing over what was read.
int Child::wait(std::string* rest, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all = pending_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill();
      if (rest) *rest = all;
      return -1;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  if (rest) *rest = all;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Death by a signal is reported the way shells do it, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static std::vector<std::string> upstreamArgv(const std::string& cert, const std::string& key) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(KESTRUNE_SOURCE_DIR) + "/tests/localui/upstream.py"};
  if (!cert.empty()) {
    argv.push_back(cert);
    argv.push_back(key);
  }
  return argv;
}

Upstream::Upstream(const std::string& cert, const std::string& key)
    : child_(upstreamArgv(cert, key)), scheme_(cert.empty() ? "http" : "https") {
  auto line = child_.readLine();
  if (!line || !line->starts_with("port ")) throw std::runtime_error("upstream did not start");
  // A line such as "port 40123" yields 40123, as the prefix is five characters long. If this
  // constructor throws, child_ is already built and its destructor stops the process.
  port_ = std::stoi(line->substr(5));
}

Reply Upstream::direct(http::verb method, const std::string& target) {
  Conn conn(port_);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.prepare_payload();
  conn.send(req);
  return conn.read(method == http::verb::head);
}

int freePort() {
  net::io_context ioc;
  // Port 0 lets the system choose. The acceptor closes on return, so the number is not reserved
  // for the caller.
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace kestrune::test
