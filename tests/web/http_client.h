#pragma once
// A small synchronous HTTP client for the server tests.
#include <map>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace veltrane::web::testing {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // as sent, by field name
  std::string body;
  std::string error;  // set when no answer came
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// GET target from address:port. Host is "localhost:<port>" and X-Veltrane-Request is sent, as
// veltranectl sends it, unless `headers` names them (an empty value leaves the header out).
inline Answer Get(std::uint16_t port, const std::string& target, Headers headers = {},
                  const std::string& address = "127.0.0.1") {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  Answer a;
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(address), port}, ec);
  if (ec) return a.error = ec.message(), a;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  bool hostGiven = false, controlGiven = false;
  for (auto& [k, v] : headers) {
    if (k == "Host") hostGiven = true;
    if (k == "X-Veltrane-Request") controlGiven = true;
    if (!v.empty()) req.set(k, v);
  }
  if (!hostGiven) req.set(http::field::host, "localhost:" + std::to_string(port));
  if (!controlGiven) req.set("X-Veltrane-Request", "test");
  http::write(s, req, ec);
  if (ec) return a.error = ec.message(), a;
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return a.error = ec.message(), a;
  a.status = res.result_int();
  for (auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
  a.body = res.body();
  return a;
}

// Writes raw bytes and reads until the server closes; returns what came back.
inline std::string Raw(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace veltrane::web::testing
