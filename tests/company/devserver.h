// Runs devserver/server.py on a free loopback port for one test and talks to
// its control API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "net/http_client.h"

namespace kestrune::test {

class DevServer {
 public:
  explicit DevServer(std::vector<std::string> extraArgs = {}, bool tls = false) : tls_(tls) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", KESTRUNE_SOURCE_DIR "/devserver/server.py",
                                     "--port", "0", "--no-initial-code"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[512];
    const std::string marker = "devserver listening on ";
    while (fgets(line, sizeof line, stdout_)) {
      std::string text(line);
      if (text.starts_with(marker)) {
        root_ = text.substr(marker.size());
        while (!root_.empty() && (root_.back() == '\n' || root_.back() == '\r')) root_.pop_back();
        break;
      }
    }
    if (root_.empty()) {
      stop();
      throw std::runtime_error("devserver did not start");
    }
    // Keep draining its output so that it never blocks on a full pipe.
    drain_ = std::thread([f = stdout_] {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) {
      }
    });
    // An HTTP client reads the trusted roots at its first TLS connection:
    // the control client makes it now, while the trust that the test set up
    // for the server (SSL_CERT_FILE) holds, since a test may withdraw it.
    if (root_.starts_with("https://")) (void)nextEvent();
  }
  ~DevServer() { stop(); }

  const std::string& root() const { return root_; }
  std::string port() const { return root_.substr(root_.rfind(':') + 1); }

  // A control request; the answer's JSON (null when it is not JSON).
  json::value control(const std::string& method, const std::string& path,
                      const json::value& body = nullptr, int* status = nullptr) const {
    net::HttpRequest request;
    request.method = method;
    request.url = root_ + path;
    if (!body.is_null()) {
      request.body = toJson(body);
      request.headers.push_back({"Content-Type", "application/json"});
    }
    auto response = control_.send(Context::background().withTimeout(std::chrono::seconds(30)), request,
                                   1 << 20);
    if (!response) throw std::runtime_error("control request failed: " + response.error().message());
    if (status) *status = response->status;
    auto parsed = parseJson(response->body);
    return parsed ? *parsed : json::value(nullptr);
  }

  std::string pairingCode() const {
    return std::string(control("POST", "/_control/pairing-code").at("code").as_string());
  }

  // Events of a kind after index since (and matching the query), waiting for count of them.
  json::array events(const std::string& query, int count = 0, double timeout = 10) const {
    auto answer = control("GET", "/_control/events?" + query + "&count=" + std::to_string(count) +
                                     "&timeout=" + std::to_string(timeout));
    return answer.at("events").as_array();
  }
  std::int64_t nextEvent() const {
    return control("GET", "/_control/events?kind=none&timeout=0").at("next").as_int64();
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (stdout_) {
      fclose(stdout_);
      stdout_ = nullptr;
    }
  }

  bool tls_;
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  std::thread drain_;
  std::string root_;
  net::HttpClient control_;
};

// A test certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with the openssl command.
struct TestCertificates {
  explicit TestCertificates(const std::filesystem::path& dir) {
    ca = dir / "ca.pem";
    caKey = dir / "ca.key";
    cert = dir / "server.pem";
    key = dir / "server.key";
    auto ext = dir / "ext.cnf";
    FILE* f = fopen(ext.c_str(), "w");
    fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n", f);
    fclose(f);
    std::string d = dir.string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrune-test-ca -keyout " + d +
        "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d +
        "/server.csr");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  }
  std::filesystem::path ca, caKey, cert, key;
};

}  // namespace kestrune::test
