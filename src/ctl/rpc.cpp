#include "ctl/rpc.h"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ctl/command_line.h"

namespace veltrane::ctl {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// Runs the I/O context until `done`; the deadline timer cancels what is in flight.
void runUntil(asio::io_context& ioc, const bool& done) {
  while (!done && ioc.run_one() > 0) {
  }
}

}  // namespace

RpcResult RPC(const std::string& method, const std::string& host, std::int64_t port, const std::string& route,
              std::chrono::milliseconds limit) {
  RpcResult r;
  const std::string target = "/" + std::string(kApiPrefix) + "/" + route;
  const std::string url = "http://" + host + ":" + std::to_string(port) + target;
  if (port < 1 || port > 65535) {
    r.stage = RpcResult::kCreate;
    r.error = "parse \"" + url + "\": invalid port \":" + std::to_string(port) + "\" after host";
    return r;
  }
  const std::string prefix = method.substr(0, 1) + [&] {
    std::string rest = method.substr(1);
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return rest;
  }() + " \"" + url + "\": ";

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  bool timedOut = false;
  asio::steady_timer deadline(ioc, limit);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timedOut = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto failed = [&](RpcResult::Stage stage, const std::string& what, const boost::system::error_code& ec) {
    r.stage = stage;
    r.error = prefix + (timedOut ? "timeout after " + std::to_string(limit.count()) + "ms" : what + ec.message());
    return r;
  };

  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type addresses;
  resolver.async_resolve(host, std::to_string(port), [&](boost::system::error_code e, tcp::resolver::results_type res) {
    ec = e;
    addresses = std::move(res);
    done = true;
  });
  runUntil(ioc, done);
  if (ec || timedOut) return failed(RpcResult::kResponse, "dial tcp: lookup " + host + ": ", ec);

  // Every address in turn: "localhost" may name ::1 before 127.0.0.1 or the other way round.
  done = false;
  tcp::endpoint last;
  asio::async_connect(socket, addresses, [&](boost::system::error_code e, const tcp::endpoint& ep) {
    ec = e;
    last = ep;
    done = true;
  });
  runUntil(ioc, done);
  if (ec || timedOut) return failed(RpcResult::kResponse, "dial tcp " + host + ":" + std::to_string(port) + ": connect: ", ec);

  http::request<http::empty_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host + ":" + std::to_string(port));
  req.set(http::field::user_agent, "veltranectl");
  req.set(http::field::cache_control, "no-cache");
  // The daemon takes requests that change the node only with this header, which no foreign web
  // page can make a browser send.
  req.set("X-Veltrane-Request", "veltranectl");
  req.set(http::field::connection, "close");
  done = false;
  http::async_write(socket, req, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  runUntil(ioc, done);
  if (ec || timedOut) return failed(RpcResult::kResponse, "write: ", ec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  done = false;
  http::async_read_header(socket, buffer, parser, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  runUntil(ioc, done);
  if (ec || timedOut) return failed(RpcResult::kResponse, "read: ", ec);

  done = false;
  http::async_read(socket, buffer, parser, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  runUntil(ioc, done);
  if (ec || timedOut) return failed(RpcResult::kBody, "", ec);

  r.status = parser.get().result_int();
  r.reason = std::string(parser.get().reason());
  r.body = std::move(parser.get().body());
  return r;
}

}  // namespace veltrane::ctl
