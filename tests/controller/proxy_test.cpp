// The HTTP proxy of plain connections: which targets go through it, and the CONNECT tunnel.
#include "controller/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "controller/ws_transport.h"
#include "devcontroller/dev_controller.h"

namespace veltrane::controller {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::map<std::string, std::string> g_env;
const char* fakeGetenv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(ProxyFromEnvironment, ChoosesTheProxyAndItsExceptions) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> want;  // "host:port|authorization" or nothing
  };
  const std::map<std::string, std::string> proxy = {{"HTTP_PROXY", "http://proxy.example:3128"}};
  auto with = [&](std::string key, std::string value) {
    auto e = proxy;
    e[key] = value;
    return e;
  };
  const std::vector<Case> cases = {
      {{}, "ctl.example", 80, std::nullopt},
      {proxy, "ctl.example", 443, "proxy.example:3128|"},
      {{{"http_proxy", "proxy.example"}}, "ctl.example", 443, "proxy.example:80|"},
      {{{"HTTP_PROXY", "http://user:pw@10.0.0.1:8080/"}}, "ctl.example", 443, "10.0.0.1:8080|Basic dXNlcjpwdw=="},
      {{{"HTTP_PROXY", "socks5://proxy.example:1080"}}, "ctl.example", 443, std::nullopt},
      {proxy, "localhost", 443, std::nullopt},
      {proxy, "127.0.0.1", 443, std::nullopt},
      {proxy, "::1", 443, std::nullopt},
      {with("NO_PROXY", "*"), "ctl.example", 443, std::nullopt},
      {with("NO_PROXY", "example"), "ctl.example", 443, std::nullopt},
      {with("no_proxy", ".example"), "ctl.example", 443, std::nullopt},
      {with("NO_PROXY", "other.example, ctl.example"), "ctl.example", 443, std::nullopt},
      {with("NO_PROXY", "ample"), "ctl.example", 443, "proxy.example:3128|"},
      {with("NO_PROXY", "ctl.example:8443"), "ctl.example", 443, "proxy.example:3128|"},
      {with("NO_PROXY", "ctl.example:443"), "ctl.example", 443, std::nullopt},
      {with("NO_PROXY", "10.1.0.0/16"), "10.1.2.3", 443, std::nullopt},
      {with("NO_PROXY", "10.1.0.0/16"), "10.2.2.3", 443, "proxy.example:3128|"},
      {with("NO_PROXY", "192.0.2.7"), "192.0.2.7", 443, std::nullopt},
      // Entries without a host name cover nothing, not every name that ends in a dot.
      {with("NO_PROXY", ":443"), "ctl.example.", 443, "proxy.example:3128|"},
      {with("NO_PROXY", ":443,."), "ctl.example.", 443, "proxy.example:3128|"},
      {with("NO_PROXY", ":443, ctl.example"), "ctl.example", 443, std::nullopt},
  };
  for (const auto& c : cases) {
    g_env = c.env;
    auto got = ProxyForTarget(c.host, c.port, fakeGetenv);
    std::optional<std::string> text;
    if (got) text = got->host + ":" + std::to_string(got->port) + "|" + got->authorization;
    EXPECT_EQ(text, c.want) << c.host << ":" << c.port;
  }
}

// A one-connection CONNECT proxy on loopback that records the request and then relays bytes,
// or answers with `refusal` instead.
class TinyProxy {
 public:
  explicit TinyProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyProxy() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket client = acceptor_.accept(ec);
    if (ec) return;
    asio::streambuf head;
    asio::read_until(client, head, "\r\n\r\n", ec);
    std::string req(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    {
      std::lock_guard lk(mu_);
      request_ = req;
    }
    if (!refusal_.empty()) {
      asio::write(client, asio::buffer(refusal_), ec);
      return;
    }
    const auto target = req.substr(8, req.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    tcp::socket upstream(ioc_);
    tcp::resolver r(ioc_);
    asio::connect(upstream, r.resolve(target.substr(0, target.rfind(':')), target.substr(target.rfind(':') + 1)), ec);
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    std::thread back([&] { pipe(upstream, client); });
    pipe(client, upstream);
    back.join();
  }
  static void pipe(tcp::socket& from, tcp::socket& to) {
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || !asio::write(to, asio::buffer(buf, n), ec) || ec) break;
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string refusal_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
  std::mutex mu_;  // guards request_
  std::string request_;
};

TEST(ProxyTunnel, PlainConnectionGoesThroughTheProxy) {
  devcontroller::DevController server({});
  TinyProxy proxy;
  DialSettings s;
  s.secure = false;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.proxy = ProxyTarget{"127.0.0.1", proxy.port(), "Basic dXNlcjpwdw=="};
  auto [conn, err] = WsConnection::Dial(s);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(conn->Write(kTextMessage, "hello"));
  auto got = server.NextMessage(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hello");
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(proxy.request().rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << proxy.request();
  EXPECT_NE(proxy.request().find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
  conn->Close();
}

TEST(ProxyTunnel, RefusedTunnelFailsTheDial) {
  TinyProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  DialSettings s;
  s.secure = false;
  s.host = "ctl.example";
  s.port = 80;
  s.proxy = ProxyTarget{"127.0.0.1", proxy.port(), ""};
  auto [conn, err] = WsConnection::Dial(s);
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text(), "proxy: 407 Proxy Authentication Required");
  EXPECT_EQ(err.cause, TransportError::Cause::kOther);
}

}  // namespace
}  // namespace veltrane::controller
