// Reading HTTP messages from a stream into a Beast parser, in the way
// Beast's own async_read_header and async_read_some do, except that every
// parse step runs here, in the caller's coroutine: Beast's field store
// throws std::length_error for a field of 64 KiB or more, and thrown from
// inside Beast's composed read it would escape the session (and the
// worker's event loop) instead of reaching it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>

namespace kestrune::localui {

namespace http = boost::beast::http;

// Feeds the buffered bytes to the parser and consumes what it used. A field
// too long to store reads as a header over the limit; nothing is thrown.
//
// stalled carries, from one call to the next, whether the parser last asked
// for more without using anything. Once Beast (1.81) has seen a chunked
// body's last chunk it expects the bytes from that chunk on to come back at
// least 5 at a time (it asserts so in debug builds), which an empty chunked
// body ("0" CRLF first) need not do; such bytes wait for more instead.
template <bool isRequest>
void parseBuffered(http::basic_parser<isRequest>& parser, boost::beast::flat_buffer& buffer,
                   boost::beast::error_code& ec, bool& stalled) noexcept {
  if (stalled && parser.is_header_done() && parser.chunked() && buffer.size() < 5) {
    ec = http::error::need_more;
    return;
  }
  const size_t before = buffer.size();
  try {
    buffer.consume(parser.put(buffer.data(), ec));
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  } catch (const std::exception&) {
    ec = boost::asio::error::no_memory;
  }
  stalled = ec == http::error::need_more && buffer.size() == before;
}

// One step of reading: parses what is buffered, reading more while the
// parser needs it. Ends with need_buffer when a buffer body is full, and
// with end_of_stream when the stream ended before the message began.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::beast::error_code> readSome(Stream& stream,
                                                          boost::beast::flat_buffer& buffer,
                                                          http::basic_parser<isRequest>& parser) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::error_code ec;
  bool stalled = false;
  if (buffer.size() != 0) {
    parseBuffered(parser, buffer, ec, stalled);
    if (ec != http::error::need_more) co_return ec;
  }
  for (;;) {
    const size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room), tuple);
    buffer.commit(n);
    if (rec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
    parseBuffered(parser, buffer, ec, stalled);
    if (ec != http::error::need_more) co_return ec;
  }
}

// Reads until the parser holds a whole header.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::beast::error_code> readHeader(Stream& stream,
                                                            boost::beast::flat_buffer& buffer,
                                                            http::basic_parser<isRequest>& parser) {
  while (!parser.is_header_done()) {
    auto ec = co_await readSome(stream, buffer, parser);
    if (ec) co_return ec;
  }
  co_return boost::beast::error_code{};
}

}  // namespace kestrune::localui
