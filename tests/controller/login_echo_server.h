#pragma once
// A public-address echo service for tests: HTTPS on 127.0.0.1 with a certificate of the test
// CA, answering every GET with a fixed body and recording the request targets.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "devcontroller/test_pki.h"

namespace veltrane::testing {

class EchoServer {
 public:
  // silent: accept TCP and never answer (for time limits).
  EchoServer(const devcontroller::TestPki& pki, std::string body, bool silent = false)
      : body_(std::move(body)), silent_(silent), ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(boost::asio::buffer(pki.serverCertPem));
    ctx_.use_private_key(boost::asio::buffer(pki.serverKeyPem), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    // Wake a blocked accept with a connection of our own; the acceptor belongs to the serving
    // thread until it has ended (closing it under a running accept is a data race).
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    acceptor_.close(ec);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    std::vector<boost::asio::ip::tcp::socket> held;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) break;
      if (silent_) {
        held.push_back(std::move(sock));
        continue;
      }
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket> tls(std::move(sock), ctx_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(tls, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard lk(mu_);
        targets_.push_back(std::string(req.target()));
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = body_;
      res.prepare_payload();
      http::write(tls, res, ec);
      tls.shutdown(ec);
    }
  }

  std::string body_;
  bool silent_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards targets_
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace veltrane::testing
