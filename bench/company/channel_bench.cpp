// Round trip of "local_read_file" on a 4 KiB file through the real device
// channel: a small in-process WebSocket server plays the company server,
// pairs the client and sends calls one after another. Then the same server
// against a bare one-thread WebSocket peer, for the floor of the machine.
//
//   company_channel_bench [calls]
//   company_channel_bench --inflight N [seconds]
//
// The second form keeps N calls in flight (the server sends the next call as
// soon as any answer arrives) and counts completed calls, busy answers and
// the latency of completed calls; its last line is "concurrent <N>
// <completed/s> <busy share> <p50 us> <p99 us> <busy answers>".
//
// The last line, "figures <p50 us> <p99 us> <calls/s> <floor p50> <floor
// p99> <floor calls/s>", is for scripts.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "company/client.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hexId(std::uint64_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032llx", static_cast<unsigned long long>(n));
  return buf;
}

struct Numbers {
  double p50us = 0, p99us = 0, perSecond = 0;
};

// The company server's side of one paired connection, with the grant it
// learnt from the grants message.
struct Peer {
  explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
  boost::beast::flat_buffer buffer;
  std::string deviceId;
  std::int64_t expires = 0;
  std::string grantId;
  std::int64_t grantVersion = 0;

  std::string call(std::uint64_t n) const {
    json::object call{{"type", "call"},
                      {"call_id", hexId(n)},
                      {"task_id", hexId(1u << 20)},
                      {"device_id", deviceId},
                      {"owner_user_id", 1},
                      {"tool", "local_read_file"},
                      {"expires_at", expires},
                      {"arguments", json::object{{"path", "four.txt"}}},
                      {"agent_id", "agent-1"},
                      {"thread_id", "thread-1"},
                      {"grant_id", grantId},
                      {"grant_version", grantVersion}};
    return toJson(call) + "\n";
  }
  std::string read() {
    ws.read(buffer);
    std::string text = boost::beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    return text;
  }
};

// Accepts one connection, pairs it and waits for its grants.
std::unique_ptr<Peer> accept(tcp::acceptor& acceptor, std::promise<void>& paired) {
  asio::io_context& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  tcp::socket socket(ioc);
  acceptor.accept(socket);
  socket.set_option(tcp::no_delay(true));
  auto peer = std::make_unique<Peer>(std::move(socket));
  peer->ws.accept();
  peer->read();
  peer->deviceId = hexId(0xdecafbad);
  peer->expires = nowUnix() + 3600;
  json::object ready{{"type", "ready"},
                     {"device_id", peer->deviceId},
                     {"owner_user_id", 1},
                     {"protocol_version", 2},
                     {"heartbeat_seconds", 15},
                     {"expires_at", peer->expires},
                     {"credential", "kestrune-device.bench-credential"}};
  peer->ws.text(true);
  peer->ws.write(asio::buffer(toJson(ready) + "\n"));
  paired.set_value();
  while (peer->grantId.empty()) {
    auto message = parseJson(peer->read());
    if (message && message->at("type") == "grants" && !message->at("grants").as_array().empty()) {
      peer->grantId = std::string(message->at("grants").at(0).at("id").as_string());
      peer->grantVersion = message->at("grants").at(0).at("version").as_int64();
    }
  }
  return peer;
}

// Plays the company server on one connection: pairs, learns the grant from
// the grants message, then sends warmup + count calls and times each answer.
Numbers serve(tcp::acceptor& acceptor, int warmup, int count, std::promise<void>& paired) {
  auto peer = accept(acceptor, paired);
  std::vector<double> samples;
  samples.reserve(count);
  auto started = Clock::now();
  for (int i = 0; i < warmup + count; ++i) {
    if (i == warmup) started = Clock::now();
    std::string text = peer->call(static_cast<std::uint64_t>(i) + 1);
    auto t0 = Clock::now();
    peer->ws.write(asio::buffer(text));
    for (;;) {
      std::string answer = peer->read();
      if (answer.find("\"type\":\"result\"") != std::string::npos) {
        if (answer.find("\"status\":\"completed\"") == std::string::npos) {
          std::fprintf(stderr, "unexpected result: %.200s\n", answer.c_str());
          std::exit(1);
        }
        break;
      }
    }
    if (i >= warmup)
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(samples.begin(), samples.end());
  Numbers n;
  n.p50us = samples[samples.size() / 2];
  n.p99us = samples[samples.size() * 99 / 100];
  n.perSecond = count / seconds;
  boost::system::error_code ignored;
  peer->ws.next_layer().close(ignored);
  return n;
}

struct Concurrent {
  double completedPerSecond = 0, busyShare = 0, p50us = 0, p99us = 0;
  std::uint64_t completed = 0, busy = 0;
};

// Keeps `inflight` calls outstanding for `seconds`: the server sends the
// next call as soon as any answer arrives, completed or busy, as a company
// server with more work queued for the device does.
Concurrent serveConcurrent(tcp::acceptor& acceptor, int inflight, double seconds,
                           std::promise<void>& paired) {
  auto peer = accept(acceptor, paired);
  std::map<std::string, Clock::time_point> sent;
  std::uint64_t next = 1;
  auto send = [&] {
    std::string id = hexId(next);
    sent[id] = Clock::now();
    peer->ws.write(asio::buffer(peer->call(next++)));
  };
  std::vector<double> samples;
  Concurrent c;
  // A short warm-up at the same depth, not counted.
  auto warmEnd = Clock::now() + std::chrono::milliseconds(300);
  auto started = Clock::now(), end = Clock::now();
  bool counting = false;
  for (int i = 0; i < inflight; ++i) send();
  for (;;) {
    auto now = Clock::now();
    if (!counting && now >= warmEnd) {
      counting = true;
      started = now;
      end =
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    if (counting && now >= end) break;
    std::string answer = peer->read();
    if (answer.find("\"type\":\"result\"") == std::string::npos) continue;
    auto at = answer.find("\"call_id\":\"");
    if (at == std::string::npos) continue;
    std::string id = answer.substr(at + 11, 32);
    auto it = sent.find(id);
    if (it == sent.end()) continue;
    double us = std::chrono::duration<double, std::micro>(Clock::now() - it->second).count();
    sent.erase(it);
    if (answer.find("\"status\":\"completed\"") != std::string::npos) {
      if (counting) {
        ++c.completed;
        samples.push_back(us);
      }
    } else if (answer.find("device_busy") != std::string::npos) {
      if (counting) ++c.busy;
    } else {
      std::fprintf(stderr, "unexpected result: %.200s\n", answer.c_str());
      std::exit(1);
    }
    send();
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(samples.begin(), samples.end());
  c.completedPerSecond = static_cast<double>(c.completed) / elapsed;
  c.busyShare = c.completed + c.busy
                    ? static_cast<double>(c.busy) / static_cast<double>(c.completed + c.busy)
                    : 0;
  if (!samples.empty()) {
    c.p50us = samples[samples.size() / 2];
    c.p99us = samples[samples.size() * 99 / 100];
  }
  boost::system::error_code ignored;
  peer->ws.next_layer().close(ignored);
  return c;
}

// The floor under the channel on this machine: the same server and calls
// against a bare synchronous WebSocket peer on one thread that answers each
// call with a fixed result, with no parsing, file or hand-over at all.
Numbers bareFloor(int count) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  std::promise<void> paired;
  auto numbers =
      std::async(std::launch::async, [&] { return serve(acceptor, 200, count, paired); });
  asio::io_context clientIo;
  tcp::socket socket(clientIo);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.handshake("127.0.0.1", "/api/devices/ws");
  ws.text(true);
  ws.write(asio::buffer(std::string("{\"type\":\"pair\"}\n")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  buffer.consume(buffer.size());
  json::object grants{{"type", "grants"},
                      {"grants", json::array{json::object{{"id", hexId(7)}, {"version", 1}}}}};
  ws.write(asio::buffer(toJson(grants) + "\n"));
  const std::string answer =
      "{\"call_id\":\"x\",\"result\":{\"status\":\"completed\",\"content\":\"" +
      std::string(4096, 'k') + "\"},\"type\":\"result\"}\n";
  try {
    for (;;) {
      ws.read(buffer);
      buffer.consume(buffer.size());
      ws.write(asio::buffer(answer));
    }
  } catch (const std::exception&) {
    // The server closed the connection once it had its figures.
  }
  return numbers.get();
}

}  // namespace

int main(int argc, char** argv) {
  // --inflight N [seconds]: the concurrent mode.
  int inflight = 0;
  double seconds = 3;
  if (argc > 2 && std::string_view(argv[1]) == "--inflight") {
    inflight = std::atoi(argv[2]);
    if (argc > 3) seconds = std::atof(argv[3]);
  }
  int count = !inflight && argc > 1 ? std::atoi(argv[1]) : 5000;
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "granted");
  std::ofstream(dir.path() / "granted" / "four.txt") << std::string(4096, 'k');

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string root = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  company::ClientOptions options;
  options.journal = dir.path() / "journal";
  company::Client client(options);

  std::promise<void> paired;
  auto pairedFuture = paired.get_future();
  std::future<Numbers> numbers;
  std::future<Concurrent> concurrent;
  if (inflight)
    concurrent = std::async(std::launch::async,
                            [&] { return serveConcurrent(acceptor, inflight, seconds, paired); });
  else
    numbers = std::async(std::launch::async, [&] { return serve(acceptor, 200, count, paired); });
  auto ok = client.Pair(Context::background().withTimeout(std::chrono::seconds(10)), root,
                        "kestrune-pair.bench", "bench", "windows");
  if (!ok) {
    std::fprintf(stderr, "pair: %s\n", ok.error().message().c_str());
    return 1;
  }
  pairedFuture.get();
  auto grant = client.AddGrant(Context::background(), dir.path() / "granted", false, true);
  if (!grant) {
    std::fprintf(stderr, "grant: %s\n", grant.error().message().c_str());
    return 1;
  }
  if (inflight) {
    Concurrent c = concurrent.get();
    client.Close(false);
    std::printf(
        "%d calls in flight for %.1f s: %.0f completed calls/s, %llu busy answers (%.1f%%), "
        "completed p50 %.1f us p99 %.1f us\n",
        inflight, seconds, c.completedPerSecond, static_cast<unsigned long long>(c.busy),
        100 * c.busyShare, c.p50us, c.p99us);
    std::printf("concurrent %d %.0f %.4f %.1f %.1f %llu\n", inflight, c.completedPerSecond,
                c.busyShare, c.p50us, c.p99us, static_cast<unsigned long long>(c.busy));
    return 0;
  }
  Numbers n = numbers.get();
  client.Close(false);
  std::printf("local_read_file 4 KiB over the device channel, %d sequential calls\n", count);
  std::printf("p50 %.1f us  p99 %.1f us  %.0f calls/s\n", n.p50us, n.p99us, n.perSecond);
  std::printf("goal: p50 under 100 us and at least 10000 calls/s: %s\n",
              n.p50us < 100 && n.perSecond >= 10000 ? "met" : "not met");
  Numbers floor = bareFloor(count);
  std::printf(
      "bare WebSocket peer on one thread (the floor): p50 %.1f us  p99 %.1f us  %.0f calls/s\n",
      floor.p50us, floor.p99us, floor.perSecond);
  std::printf("figures %.1f %.1f %.0f %.1f %.1f %.0f\n", n.p50us, n.p99us, n.perSecond, floor.p50us,
              floor.p99us, floor.perSecond);
  return 0;
}
