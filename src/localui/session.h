// One connection from the page: reads its requests one after another,
// applies the request rules, answers static files and the boot page itself,
// and passes "/api/" requests through to the company server. Internal to
// the local UI server; runs on its worker's thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "localui/relay.h"
#include "localui/server_state.h"

namespace kestrune::localui {

struct ArchiveFile;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, Worker& worker, boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<void> run();
  // Ends the connection and whatever it waits for, at once.
  void stop();

  // Read by the worker's sweep: while waiting for a request (or for the
  // page to go away after a last answer), the time by which that must end.
  bool waiting = true;
  std::chrono::steady_clock::time_point deadline;

 private:
  using RequestParser = http::request_parser<http::buffer_body>;

  enum class SendResult {
    sent,
    clientFailed,    // nothing more can reach the page
    upstreamFailed,  // the page may still get an answer
  };
  struct ResponseOutcome {
    bool answered = false;          // something went out to the page
    bool upstreamReusable = false;  // the company server's connection can carry another request
    bool clientKeep = false;        // the page's connection can carry another request
  };

  // Each returns whether the page's connection can carry another request.
  boost::asio::awaitable<bool> handle(RequestParser& parser);
  boost::asio::awaitable<bool> answerPlain(const http::request_header<>& req, http::status status,
                                           std::string_view body, bool keep);
  boost::asio::awaitable<bool> serveStatic(const http::request_header<>& req,
                                           std::string_view urlPath, std::string_view name,
                                           const ArchiveFile& file, bool keep);
  boost::asio::awaitable<bool> proxyRequest(RequestParser& parser);
  boost::asio::awaitable<bool> sendAnswer(http::response<http::span_body<const char>>& res,
                                          bool headOnly, bool keep);

  template <class Stream>
  boost::asio::awaitable<SendResult> sendRequest(Stream& up, http::request<http::buffer_body>* chunked,
                                                 RequestParser& parser, bool expectContinue,
                                                 bool& bodyDone);
  template <class Stream>
  boost::asio::awaitable<ResponseOutcome> relayResponse(Stream& up, UpstreamConn& conn,
                                                        RequestParser& parser, bool requestDone);
  // After a last answer: stop sending, and read what the page still sends
  // for a short while, so that closing does not reset the connection and
  // take the answer with it.
  boost::asio::awaitable<void> linger();

  Server::Impl& server_;
  Worker& worker_;
  boost::asio::ip::tcp::socket client_;
  boost::beast::flat_buffer buffer_;  // read from the page, not yet used
  std::unique_ptr<UpstreamConn> upstream_;
  bool stopped_ = false;
  bool lingerOnClose_ = false;
  Relay relay_{stopped_};
  std::string headText_;  // header text on its way out, re-used across requests
  std::string requestText_;  // the company server's request head, kept for a second try
};

}  // namespace kestrune::localui
