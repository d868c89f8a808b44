// Round trip of "local_read_file" on a 4 KiB file through the real device
// channel: a small in-process WebSocket server plays the company server,
// pairs the client and sends calls one after another. Then the same server
// against a bare one-thread WebSocket peer, for the floor of the machine.
//
//   company_channel_bench [calls]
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
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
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

// Plays the company server on one connection: pairs, learns the grant from
// the grants message, then sends warmup + count calls and times each answer.
Numbers serve(tcp::acceptor& acceptor, int warmup, int count, std::promise<void>& paired) {
  asio::io_context& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  tcp::socket socket(ioc);
  acceptor.accept(socket);
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept();
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  buffer.consume(buffer.size());
  const std::string deviceId = hexId(0xdecafbad);
  const std::int64_t expires = nowUnix() + 3600;
  json::object ready{{"type", "ready"},           {"device_id", deviceId},
                     {"owner_user_id", 1},        {"protocol_version", 2},
                     {"heartbeat_seconds", 15},   {"expires_at", expires},
                     {"credential", "kestrune-device.bench-credential"}};
  ws.text(true);
  ws.write(asio::buffer(toJson(ready) + "\n"));
  paired.set_value();

  std::string grantId;
  std::int64_t grantVersion = 0;
  while (grantId.empty()) {
    ws.read(buffer);
    auto message = parseJson(boost::beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (message && message->at("type") == "grants" && !message->at("grants").as_array().empty()) {
      grantId = std::string(message->at("grants").at(0).at("id").as_string());
      grantVersion = message->at("grants").at(0).at("version").as_int64();
    }
  }

  std::vector<double> samples;
  samples.reserve(count);
  auto started = Clock::now();
  for (int i = 0; i < warmup + count; ++i) {
    if (i == warmup) started = Clock::now();
    json::object call{{"type", "call"},          {"call_id", hexId(i + 1)},
                      {"task_id", hexId(1u << 20)}, {"device_id", deviceId},
                      {"owner_user_id", 1},      {"tool", "local_read_file"},
                      {"expires_at", expires},   {"arguments", json::object{{"path", "four.txt"}}},
                      {"agent_id", "agent-1"},   {"thread_id", "thread-1"},
                      {"grant_id", grantId},     {"grant_version", grantVersion}};
    std::string text = toJson(call) + "\n";
    auto t0 = Clock::now();
    ws.write(asio::buffer(text));
    for (;;) {
      ws.read(buffer);
      std::string answer = boost::beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (answer.find("\"type\":\"result\"") != std::string::npos) {
        if (answer.find("\"status\":\"completed\"") == std::string::npos) {
          std::fprintf(stderr, "unexpected result: %.200s\n", answer.c_str());
          std::exit(1);
        }
        break;
      }
    }
    if (i >= warmup) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(samples.begin(), samples.end());
  Numbers n;
  n.p50us = samples[samples.size() / 2];
  n.p99us = samples[samples.size() * 99 / 100];
  n.perSecond = count / seconds;
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
  return n;
}

// The floor under the channel on this machine: the same server and calls
// against a bare synchronous WebSocket peer on one thread that answers each
// call with a fixed result, with no parsing, file or hand-over at all.
Numbers bareFloor(int count) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  std::promise<void> paired;
  auto numbers = std::async(std::launch::async, [&] { return serve(acceptor, 200, count, paired); });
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
  const std::string answer = "{\"call_id\":\"x\",\"result\":{\"status\":\"completed\",\"content\":\"" +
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
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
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
  auto numbers = std::async(std::launch::async, [&] { return serve(acceptor, 200, count, paired); });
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
  Numbers n = numbers.get();
  client.Close(false);
  std::printf("local_read_file 4 KiB over the device channel, %d sequential calls\n", count);
  std::printf("p50 %.1f us  p99 %.1f us  %.0f calls/s\n", n.p50us, n.p99us, n.perSecond);
  std::printf("goal: p50 under 100 us and at least 10000 calls/s: %s\n",
              n.p50us < 100 && n.perSecond >= 10000 ? "met" : "not met");
  Numbers floor = bareFloor(count);
  std::printf("bare WebSocket peer on one thread (the floor): p50 %.1f us  p99 %.1f us  %.0f calls/s\n",
              floor.p50us, floor.p99us, floor.perSecond);
  std::printf("figures %.1f %.1f %.0f %.1f %.1f %.0f\n", n.p50us, n.p99us, n.perSecond, floor.p50us,
              floor.p99us, floor.perSecond);
  return 0;
}
