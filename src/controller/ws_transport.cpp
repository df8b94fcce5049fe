#include "controller/ws_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include "controller/tls_roots.h"
#include "util/format.h"
#include "util/close_on_exec.h"
#include "util/wiping_storage.h"

namespace veltrane::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string DialSettings::url() const {
  return Format("%s://%s:%d%s", secure ? "wss" : "ws", host, port, path);
}

namespace {

TransportError other(std::string text) { return {TransportError::Cause::kOther, Error(std::move(text))}; }

bool isNameError(const beast::error_code& ec) {
  return ec.category() == asio::error::get_netdb_category() ||
         ec.category() == asio::error::get_addrinfo_category();
}

bool isIpLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string readErrorText(const beast::error_code& ec, std::chrono::milliseconds pingAfter) {
  if (ec == websocket::error::closed) return "websocket: close received";
  if (ec == beast::error::timeout) {
    return Format("controller connection lost: nothing received for %v and no answer to a ping", 2 * pingAfter);
  }
  return ec.message();
}

int seconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

struct WsConnection::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io;
  DialSettings settings;
  std::string url;

  virtual ~Impl() = default;
  virtual asio::awaitable<TransportError> dial() = 0;
  virtual void cancelDial() = 0;
  virtual void asyncRead(WsMessage& out, std::function<void(TransportError)> done) = 0;
  virtual void asyncWrite(int type, std::string_view data, std::function<void(TransportError)> done) = 0;
  virtual void asyncClose(std::uint16_t code, std::function<void(TransportError)> done) = 0;
  virtual void closeSocket() = 0;

  void startIoThread() {
    work.emplace(ioc.get_executor());
    io = std::thread([this] { ioc.run(); });
  }
};

namespace {

template <bool Tls>
struct StreamImpl final : WsConnection::Impl {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  std::unique_ptr<ssl::context> ctx;
  std::optional<websocket::stream<Next>> ws;
  tcp::resolver resolver{ioc};
  beast::flat_buffer rbuf;

  explicit StreamImpl(const DialSettings& s) {
    settings = s;
    url = s.url();
    if constexpr (Tls) {
      ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
      AddPemCertificates(store, s.rootsPem);
      // Intermediates in the root set are anchors of their own.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      ctx->set_verify_mode(ssl::verify_peer);
      ws.emplace(ioc, *ctx);
    } else {
      ws.emplace(ioc);
    }
    ws->read_message_max(s.maxMessageBytes);
    ws->auto_fragment(false);
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws); }

  asio::awaitable<TransportError> dial() override {
    beast::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    const std::string port = std::to_string(settings.port);
    const bool viaProxy = !Tls && settings.proxy.has_value();
    const std::string dialHost = viaProxy ? settings.proxy->host : settings.host;
    const std::string dialPort = viaProxy ? std::to_string(settings.proxy->port) : port;
    auto results = co_await resolver.async_resolve(dialHost, dialPort, tok);
    if (ec) {
      auto text = Format("dial tcp: lookup %s: %s", dialHost, ec.message());
      co_return TransportError{isNameError(ec) ? TransportError::Cause::kNameNotResolved
                                               : TransportError::Cause::kOther,
                               Error(text)};
    }
    auto ep = co_await lowest().async_connect(results, tok);
    if (ec) {
      auto text = Format("dial tcp %s:%s: connect: %s", dialHost, dialPort, ec.message());
      co_return TransportError{ec == asio::error::connection_refused
                                   ? TransportError::Cause::kConnectionRefused
                                   : TransportError::Cause::kOther,
                               Error(text)};
    }
    SetCloseOnExec(lowest().socket().native_handle());
    if (TransportError e = SetLivenessOptions(lowest().socket().native_handle(), 2 * settings.pingAfter)) {
      co_return e;
    }
    if (viaProxy) {
      if (TransportError e = co_await proxyConnect(settings.host + ":" + port)) co_return e;
    }
    (void)ep;
    if constexpr (Tls) {
      SSL* native = ws->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      if (isIpLiteral(settings.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, settings.host.c_str());
        X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), 0);
      }
      co_await ws->next_layer().async_handshake(ssl::stream_base::client, tok);
      if (ec) {
        long vr = SSL_get_verify_result(native);
        if (vr != X509_V_OK) {
          co_return other(Format("tls: failed to verify certificate: %s",
                                 X509_verify_cert_error_string(vr)));
        }
        co_return other(Format("tls: handshake: %s", ec.message()));
      }
    }
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    co_await ws->async_handshake(settings.host + ":" + port, settings.path, tok);
    if (ec) co_return other(Format("websocket: bad handshake: %s", ec.message()));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = settings.writeLimit;  // also bounds the closing handshake
    // A ping after pingAfter of silence; the read fails with a timeout when nothing at all
    // (pong or message) has come in after twice that.
    t.idle_timeout = 2 * settings.pingAfter;
    t.keep_alive_pings = true;
    ws->set_option(t);
    co_return TransportError{};
  }

  // Asks the HTTP proxy for a tunnel to target ("host:port") with CONNECT.
  asio::awaitable<TransportError> proxyConnect(const std::string& target) {
    namespace http = beast::http;
    beast::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (!settings.proxy->authorization.empty()) req.set(http::field::proxy_authorization, settings.proxy->authorization);
    co_await http::async_write(lowest(), req, tok);
    if (ec) co_return other(Format("proxy: %s", ec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    co_await http::async_read(lowest(), buf, parser, tok);
    if (ec) co_return other(Format("proxy: %s", ec.message()));
    if (parser.get().result() != http::status::ok) {
      co_return other(Format("proxy: %d %s", parser.get().result_int(), std::string(parser.get().reason())));
    }
    co_return TransportError{};
  }

  void cancelDial() override {
    resolver.cancel();
    lowest().close();
  }

  void asyncRead(WsMessage& out, std::function<void(TransportError)> done) override {
    ws->async_read(rbuf, [this, &out, done = std::move(done)](beast::error_code ec, std::size_t) {
      if (ec) return done(other(readErrorText(ec, settings.pingAfter)));
      out.type = ws->got_text() ? kTextMessage : kBinaryMessage;
      out.data = beast::buffers_to_string(rbuf.data());
      // A message may carry passwords (broker requests): no copy stays in the read buffer.
      for (auto b : beast::buffers_range(rbuf.data())) WipeBytes(b.data(), b.size());
      rbuf.consume(rbuf.size());
      done({});
    });
  }

  void asyncWrite(int type, std::string_view data, std::function<void(TransportError)> done) override {
    ws->text(type == kTextMessage);
    ws->async_write(asio::buffer(data.data(), data.size()),
                    [done = std::move(done)](beast::error_code ec, std::size_t) {
                      done(ec ? other(ec.message()) : TransportError{});
                    });
  }

  void asyncClose(std::uint16_t code, std::function<void(TransportError)> done) override {
    ws->async_close(websocket::close_reason(code), [done = std::move(done)](beast::error_code ec) {
      done(ec ? other(ec.message()) : TransportError{});
    });
  }

  void closeSocket() override {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

}  // namespace

void DialCancel::Cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  if (cancelDial_) cancelDial_();
}

std::pair<std::shared_ptr<WsConnection>, TransportError> WsConnection::Dial(const DialSettings& settings) {
  std::unique_ptr<Impl> impl;
  if (settings.secure) {
    impl = std::make_unique<StreamImpl<true>>(settings);
  } else {
    impl = std::make_unique<StreamImpl<false>>(settings);
  }
  // The dial runs on the caller's thread; a timer cuts it off at the handshake limit. The
  // state is shared because a cancel may still be queued after the dial has finished.
  struct DialState {
    TransportError result;
    bool finished = false;
  };
  auto state = std::make_shared<DialState>();
  Impl* raw = impl.get();
  asio::steady_timer limit(impl->ioc, settings.handshakeLimit);
  limit.async_wait([raw, state, limitText = Format("%v", settings.handshakeLimit)](beast::error_code ec) {
    if (ec || state->finished) return;
    raw->cancelDial();
    state->result = other("websocket: opening handshake not finished within " + limitText);
  });
  if (settings.cancel) {
    std::lock_guard lk(settings.cancel->mu_);
    if (settings.cancel->cancelled_) return {nullptr, other("websocket: dial cancelled")};
    settings.cancel->cancelDial_ = [raw, state] {
      asio::post(raw->ioc, [raw, state] {
        if (state->finished) return;
        raw->cancelDial();
        state->result = other("websocket: dial cancelled");
      });
    };
  }
  asio::co_spawn(impl->ioc, raw->dial(), [state, &limit](std::exception_ptr ep, TransportError r) {
    state->finished = true;
    limit.cancel();
    if (ep) {
      state->result = other("websocket: dial failed");
    } else if (!state->result) {
      state->result = r;
    }
  });
  impl->ioc.run();
  if (settings.cancel) {
    std::lock_guard lk(settings.cancel->mu_);
    settings.cancel->cancelDial_ = nullptr;
  }
  impl->ioc.restart();
  if (state->result) return {nullptr, state->result};
  impl->startIoThread();
  return {std::shared_ptr<WsConnection>(new WsConnection(std::move(impl))), {}};
}

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  asio::post(impl_->ioc, [this] {
    impl_->closeSocket();
    impl_->ioc.stop();
  });
  impl_->work.reset();
  if (impl_->io.joinable()) impl_->io.join();
}

const std::string& WsConnection::url() const { return impl_->url; }

TransportError WsConnection::Read(WsMessage& out) {
  std::promise<TransportError> p;
  auto f = p.get_future();
  asio::post(impl_->ioc, [&] { impl_->asyncRead(out, [&p](TransportError e) { p.set_value(std::move(e)); }); });
  return f.get();
}

TransportError WsConnection::Write(int type, std::string_view data) {
  std::lock_guard lk(writeMu_);
  auto p = std::make_shared<std::promise<TransportError>>();
  auto f = p->get_future();
  asio::post(impl_->ioc, [this, type, data, p] {
    impl_->asyncWrite(type, data, [p](TransportError e) { p->set_value(std::move(e)); });
  });
  if (f.wait_for(impl_->settings.writeLimit) == std::future_status::timeout) {
    Close();  // the peer stopped reading; the write completes with an error now
    f.wait();
    return other(Format("websocket: write not finished within %v", impl_->settings.writeLimit));
  }
  return f.get();
}

std::shared_ptr<Chan<TransportError>> WsConnection::StartClose(std::uint16_t code) {
  closedLocally_ = true;
  auto result = std::make_shared<Chan<TransportError>>(1);
  asio::post(impl_->ioc, [this, code, result] {
    impl_->asyncClose(code, [result](TransportError e) { result->try_send(std::move(e)); });
  });
  return result;
}

void WsConnection::Close() {
  closedLocally_ = true;
  asio::post(impl_->ioc, [this] { impl_->closeSocket(); });
}

TransportError SetLivenessOptions(int fd, std::chrono::milliseconds limit) {
  // Probes start after a third of the limit and three go out in the next third.
  const int idle = seconds(limit / 3);
  const int interval = std::max(1, idle / 3);
  const int count = 3;
  const int on = 1;
  const unsigned userTimeout = static_cast<unsigned>(limit.count());
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
                  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
  if (!ok) return other(Format("dial tcp: socket options: %s", std::strerror(errno)));
  return {};
}

}  // namespace veltrane::controller
