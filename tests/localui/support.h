// Helpers shared by the local UI server tests: archives built in memory, a
// plain HTTP client over real sockets, and child processes for upstream
// servers and the browser.
#pragma once

#include <sys/types.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A zip archive holding the given files (name -> content).
std::string makeZip(const std::map<std::string, std::string>& files);

// The built dashboard archive of this build tree, or empty when missing.
std::string dashboardZip();

struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string header(std::string_view name) const { return std::string(headers[name]); }
};

// One blocking connection with a read time-out, so that a failing test
// reports instead of hanging.
class Conn {
 public:
  explicit Conn(int port, std::chrono::seconds timeout = std::chrono::seconds(15));
  void send(const std::string& raw);
  void send(const http::request<http::string_body>& req);
  // Reads one whole answer (a HEAD answer when head is true).
  Reply read(bool head = false);
  // Reads the header of an answer and leaves the body on the connection.
  Reply readHeader();
  // Reads body bytes of the answer begun by readHeader until at least want
  // bytes have arrived or the body ends; returns what arrived.
  std::string readBodySome(size_t want);
  bool bodyDone() const { return parser_ && parser_->is_done(); }
  // True when the peer has closed the connection (reads EOF or an error).
  bool closedByPeer();
  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// A request to the local UI server with the right host and, when given, the cookie.
http::request<http::string_body> makeRequest(http::verb method, const std::string& target, int port,
                                             const std::string& cookie = "");

// A child process with its standard output read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Next line of standard output, or nullopt at its end or after the time-out.
  std::optional<std::string> readLine(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Remaining standard output until exit; returns the exit status.
  int wait(std::string* rest = nullptr, std::chrono::seconds timeout = std::chrono::seconds(120));
  pid_t pid() const { return pid_; }
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The test upstream (tests/localui/upstream.py) on a free loopback port.
class Upstream {
 public:
  // With a certificate and key the upstream speaks HTTPS.
  explicit Upstream(const std::string& cert = "", const std::string& key = "");
  int port() const { return port_; }
  std::string root() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  // A request straight to the upstream (not through the local UI server).
  Reply direct(http::verb method, const std::string& target);

 private:
  Child child_;
  int port_ = 0;
  std::string scheme_ = "http";
};

int freePort();

}  // namespace kestrune::test
