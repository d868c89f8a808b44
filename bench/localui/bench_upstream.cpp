// A fast stand-in company server for the proxy benchmark, so the upstream is
// never what limits the comparison: "/api/small" answers a short JSON body,
// "/api/big?size=N" streams N bytes from one pre-filled buffer.
//
// usage: localui_bench_upstream [threads]   (prints "port N")
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <iostream>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One block serves every connection on every thread: writes send straight from it without copying,
// so it must stay unchanged while the server runs.
static const std::string kBlock(1 << 20, 'k');

// Handles one connection's requests in turn and owns its socket, so any co_return closes the
// connection. The buffer outlives each request because a read may already hold bytes of the next
// one.
static net::awaitable<void> serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  socket.set_option(tcp::no_delay(true));
  for (;;) {
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    std::string_view target = req.target();
    if (target.starts_with("/api/big")) {
      std::uint64_t size = 0;
      // Without a readable number size stays 0 and the body is empty; parsing stops at the first
      // non-digit.
      if (auto eq = target.find("size="); eq != std::string_view::npos)
        std::from_chars(target.data() + eq + 5, target.data() + target.size(), size);
      // Only the header goes out here. The raw writes below must add exactly size bytes, or the
      // client misreads the next response.
      http::response<http::empty_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/octet-stream");
      res.content_length(size);
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(socket, res, net::as_tuple(net::use_awaitable));
      if (wec) co_return;
      while (size > 0) {
        // For size=2500000 the parts are 1048576, 1048576 and 402848 bytes.
        size_t part = std::min<std::uint64_t>(size, kBlock.size());
        auto [bec, bn] = co_await net::async_write(socket, net::buffer(kBlock.data(), part),
                                                   net::as_tuple(net::use_awaitable));
        if (bec) co_return;
        size -= part;
      }
    } else {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"ok\":true,\"user\":\"demo\"}";
      // Derives Content-Length from the body, so the body must be set first.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(socket, res, net::as_tuple(net::use_awaitable));
      if (wec) co_return;
    }
    if (!req.keep_alive()) co_return;
  }
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  net::io_context ioc(threads);
  // Port 0 lets the system choose a free port, which is why the real one is printed.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        for (;;) {
          // A strand per connection keeps its steps from overlapping while different connections
          // run in parallel.
          auto socket = co_await acceptor.async_accept(net::make_strand(ioc), net::use_awaitable);
          net::co_spawn(socket.get_executor(), serve(std::move(socket)), net::detached);
        }
      },
      net::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread also calls run(): 2 threads means one extra.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
}
