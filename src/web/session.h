#pragma once
// One HTTP connection of the loopback server (internal to server.cpp and session.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/routes.h"
#include "web/server.h"

namespace veltrane::web {

class Session;

// What every session of one server shares. Touched on the I/O thread only, except `admitted`.
struct SessionPool {
  SessionPool(const ServerOptions& o, boost::asio::thread_pool& w) : options(o), workers(w) {}

  const ServerOptions& options;
  Router* router = nullptr;  // set before the first accept
  boost::asio::thread_pool& workers;
  std::atomic<std::size_t> admitted{0};  // sessions open now
  std::list<std::weak_ptr<Session>> waiting;  // sessions waiting for a request, longest first

  // Closes the session that has waited longest for its request; false when none waits.
  bool evictOldestWaiting();

  // Requests read and not yet answered in full. A server that stops waits for them, so that
  // a request that ends the daemon (disconnect) still gets its reply.
  void answerBegun();
  void answerEnded();
  // Waits until no answer is under way, at most `limit`; false when some still are.
  bool waitAnswered(std::chrono::milliseconds limit);

 private:
  std::mutex answeringMu_;  // guards answering_
  std::condition_variable answered_;
  std::size_t answering_ = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionPool& pool, boost::asio::ip::tcp::socket socket);
  ~Session();
  void start() { readRequest(); }
  // Closes the connection; its pending read or write ends with an error.
  void close();

 private:
  void readRequest();
  void onRead(boost::beast::error_code ec);
  void answer(HttpResponse r, unsigned version, bool keepAlive);
  void leaveWaiting();
  void beginAnswer();
  void endAnswer();

  SessionPool& pool_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> response_;  // the response being written
  bool firstRequest_ = true;
  bool closed_ = false;
  bool answering_ = false;  // a request read, its answer not yet written
  std::optional<std::list<std::weak_ptr<Session>>::iterator> waitingAt_;
};

}  // namespace veltrane::web
