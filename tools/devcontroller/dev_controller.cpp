#include "devcontroller/dev_controller.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace veltrane::devcontroller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// One accepted client. All members are used on the I/O thread only.
struct Session {
  virtual ~Session() = default;
  virtual void send(int type, std::string data) = 0;
  virtual void close(std::uint16_t code) = 0;
  virtual void drop() = 0;
  std::atomic<bool> ended{false};
  DevController::SessionId id = 0;
};

}  // namespace

struct DevController::Impl {
  Options opts;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread io;

  std::mutex mu;  // guards everything below, and the options read by new sessions
  std::condition_variable cv;
  Responder responder;
  std::deque<Received> messages;
  std::deque<std::uint16_t> closeCodes;
  int connections = 0;
  int sessionCount = 0;
  std::shared_ptr<Session> current;  // touched on the I/O thread; pointer swap under mu
  SessionId nextId = 1;

  // Shared with every session coroutine, so that a session torn down while the I/O context is
  // destroyed still finds it.
  struct SessionTable {
    std::mutex mu;  // guards live
    std::map<SessionId, std::weak_ptr<Session>> live;  // sessions past the WebSocket handshake
    std::mutex hookMu;  // guards hooks; held while a hook runs, so replacing them waits for it
    SessionHooks hooks;
    void callText(SessionId id, const std::string& text) {
      std::lock_guard lk(hookMu);
      if (hooks.onText) hooks.onText(id, text);
    }
    void end(SessionId id) {
      {
        std::lock_guard lk(mu);
        live.erase(id);
      }
      std::lock_guard lk(hookMu);
      if (hooks.onEnd) hooks.onEnd(id);
    }
  };
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();

  template <class F>
  bool waitFor(std::chrono::milliseconds timeout, F pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, pred);
  }
  void notify() { cv.notify_all(); }

  asio::awaitable<void> acceptLoop();
  template <bool Tls>
  asio::awaitable<void> runSession(tcp::socket sock);

  // Runs f(session) on the I/O thread when there is a current session.
  template <class F>
  bool onCurrent(F f) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      s = current;
    }
    if (!s) return false;
    asio::post(ioc, [s, f] {
      if (!s->ended) f(*s);
    });
    return true;
  }
  // Runs f(session) on the I/O thread when session `id` is still live.
  template <class F>
  bool onSession(SessionId id, F f) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(table->mu);
      auto it = table->live.find(id);
      if (it != table->live.end()) s = it->second.lock();
    }
    if (!s || s->ended) return false;
    asio::post(ioc, [s, f] {
      if (!s->ended) f(*s);
    });
    return true;
  }
};

namespace {

template <bool Tls>
struct StreamSession final : Session {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  websocket::stream<Next> ws;
  std::deque<std::pair<int, std::string>> outbox;
  bool writing = false;
  asio::steady_timer hold;

  template <class... A>
  explicit StreamSession(asio::io_context& ioc, A&&... a)
      : ws(std::forward<A>(a)...), hold(ioc, asio::steady_timer::time_point::max()) {}

  void send(int type, std::string data) override {
    outbox.emplace_back(type, std::move(data));
    pump();
  }
  void pump() {
    if (writing || outbox.empty() || ended) return;
    writing = true;
    ws.text(outbox.front().first == 1);
    ws.async_write(asio::buffer(outbox.front().second), [this](beast::error_code ec, std::size_t) {
      writing = false;
      outbox.pop_front();
      if (!ec) pump();
    });
  }
  void close(std::uint16_t code) override {
    ws.async_close(websocket::close_reason(code), [](beast::error_code) {});
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
    hold.cancel();
  }
};

}  // namespace

template <bool Tls>
asio::awaitable<void> DevController::Impl::runSession(tcp::socket sock) {
  beast::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  std::shared_ptr<StreamSession<Tls>> s;
  if constexpr (Tls) {
    s = std::make_shared<StreamSession<Tls>>(ioc, std::move(sock), *tls);
  } else {
    s = std::make_shared<StreamSession<Tls>>(ioc, std::move(sock));
  }
  bool answer, doRead;
  {
    std::lock_guard lk(mu);
    answer = opts.answerHandshake;
    doRead = opts.read;
    ++connections;
    current = s;  // so that Drop() reaches a session that never finished its handshake
  }
  notify();
  if constexpr (Tls) {
    co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, tok);
    if (ec) co_return;
  }
  if (!answer) {
    co_await s->hold.async_wait(tok);  // until dropped or shut down
    co_return;
  }
  s->ws.read_message_max(64 * 1024 * 1024);
  co_await s->ws.async_accept(tok);
  if (ec) co_return;
  {
    std::lock_guard lk(mu);
    ++sessionCount;
    s->id = nextId++;
  }
  {
    std::lock_guard lk(table->mu);
    table->live[s->id] = s;
  }
  notify();
  // Every way out from here (also the frame's destruction at shutdown) reports the end once.
  struct EndReport {
    std::shared_ptr<SessionTable> table;
    SessionId id;
    ~EndReport() { table->end(id); }
  } endReport{table, s->id};
  if (!doRead) {
    co_await s->hold.async_wait(tok);
    s->ended = true;
    notify();
    co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    co_await s->ws.async_read(buf, tok);
    if (ec) {
      std::lock_guard lk(mu);
      if (ec == websocket::error::closed) closeCodes.push_back(s->ws.reason().code);
      break;
    }
    Received r{s->ws.got_text() ? 1 : 2, beast::buffers_to_string(buf.data())};
    buf.consume(buf.size());
    Responder resp;
    {
      std::lock_guard lk(mu);
      messages.push_back(r);
      resp = responder;
    }
    notify();
    if (r.type == 1) table->callText(s->id, r.data);
    if (resp && r.type == 1) {
      for (auto& out : resp(r.data)) s->send(1, std::move(out));
    }
  }
  s->ended = true;
  notify();
}

asio::awaitable<void> DevController::Impl::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (opts.tls) {
      asio::co_spawn(ioc, runSession<true>(std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(ioc, runSession<false>(std::move(sock)), asio::detached);
    }
  }
}

DevController::DevController(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  if (impl_->opts.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->opts.certPem));
    impl_->tls->use_private_key(asio::buffer(impl_->opts.keyPem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(impl_->opts.address), impl_->opts.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->io = std::thread([this] { impl_->ioc.run(); });
}

DevController::~DevController() {
  SetSessionHooks({});
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    if (impl_->current) impl_->current->drop();
    impl_->ioc.stop();
  });
  impl_->io.join();
}

std::uint16_t DevController::port() const { return impl_->acceptor.local_endpoint().port(); }

void DevController::SetResponder(Responder r) {
  std::lock_guard lk(impl_->mu);
  impl_->responder = std::move(r);
}

void DevController::SetOptions(bool answerHandshake, bool read) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.answerHandshake = answerHandshake;
  impl_->opts.read = read;
}

void DevController::SetSessionHooks(SessionHooks h) {
  std::lock_guard lk(impl_->table->hookMu);
  impl_->table->hooks = std::move(h);
}

bool DevController::SendTo(SessionId id, const std::string& text) {
  return impl_->onSession(id, [text](Session& s) { s.send(1, text); });
}

bool DevController::CloseSession(SessionId id, std::uint16_t code) {
  return impl_->onSession(id, [code](Session& s) { s.close(code); });
}

bool DevController::Send(const std::string& text) {
  return impl_->onCurrent([text](Session& s) { s.send(1, text); });
}

bool DevController::SendBinary(const std::string& data) {
  return impl_->onCurrent([data](Session& s) { s.send(2, data); });
}

bool DevController::Close(std::uint16_t code) {
  return impl_->onCurrent([code](Session& s) { s.close(code); });
}

bool DevController::Drop() {
  return impl_->onCurrent([](Session& s) { s.drop(); });
}

std::optional<Received> DevController::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->messages.empty(); })) return std::nullopt;
  Received r = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return r;
}

std::optional<std::uint16_t> DevController::NextCloseCode(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->closeCodes.empty(); })) return std::nullopt;
  auto c = impl_->closeCodes.front();
  impl_->closeCodes.pop_front();
  return c;
}

bool DevController::WaitForSessions(int n, std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->sessionCount >= n; });
}

bool DevController::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->connections >= n; });
}

int DevController::sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessionCount;
}

bool DevController::WaitForSessionEnd(std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->current && impl_->current->ended; });
}

}  // namespace veltrane::devcontroller
