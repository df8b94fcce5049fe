/*
 * Opens the loopback listeners, admits connections up to a limit and hands each admitted one to a
 * Session. Impl owns what they share: options, router, worker threads, session pool and I/O
 * context. Start binds the sockets, creates the router and only then launches the I/O thread, on
 * which accept and onAccept keep each listener going. Shutdown depends on the order of the steps
 * in ~Impl as well as on the order of Impl's members.
 */
#include "web/server.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/logger.h"
#include "util/close_on_exec.h"
#include "util/format.h"
#include "web/session.h"

namespace veltrane::web {
using logging::Errorf;
using logging::Infof;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One listening socket with its accept loop.
struct Listener {
  explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the pause after a failed accept
};

Error listenOn(tcp::acceptor& a, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  const char* step = "socket";
  a.open(ep.protocol(), ec);
  if (!ec) SetCloseOnExec(a.native_handle());
  if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  // Lets a restarted daemon bind its port while old connections from the previous run still linger
  // in TIME_WAIT.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) step = "bind", a.bind(ep, ec);
  if (!ec) step = "listen", a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  boost::system::error_code ignored;
  a.close(ignored);
  std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return MakeError("listen tcp %s:%d: %s: %s", addr, ep.port(), step, ec.message());
}

}  // namespace

// Stricter than Start, which accepts 0 and lets the system choose a port. ApiService calls this
// first, so a configured 0 ends there.
Error checkWebserverPort(std::int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return MakeError("Webserver port %d is outside 1-65535", port);
}

// The options member has to come before workers and pool, because both are built from it and the
// pool keeps a reference to it.
struct WebServer::Impl {
  Impl(NodeView& n, ServerOptions o) : node(n), options(std::move(o)), workers(options.workers), pool(options, workers) {}
  ~Impl();

  void accept(Listener& l);
  void onAccept(Listener& l, boost::system::error_code ec, tcp::socket socket);

  NodeView& node;
  const ServerOptions options;
  std::unique_ptr<Router> router;
  // Declared before the I/O context so that sessions still queued in it find these when the
  // context is destroyed.
  asio::thread_pool workers;
  SessionPool pool;
  asio::io_context ioc;
  // Keeps ioc.run() from returning at moments when no handler is pending, for example when both
  // acceptors are closed during shutdown.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Held by pointer because pending handlers capture a Listener by reference; growing the vector
  // must not move the objects.
  std::vector<std::unique_ptr<Listener>> listeners;
  std::uint16_t port = 0;
  std::thread io;
};

WebServer::Impl::~Impl() {
  if (io.joinable()) {
    // The acceptors are in use on the I/O thread, so they are closed there rather than from the
    // destroying thread.
    asio::post(ioc, [this] {
      for (auto& l : listeners) {
        boost::system::error_code ignored;
        l->acceptor.close(ignored);
      }
    });
    // The I/O thread must still be running here, since it writes the answers being waited for.
    // Requests unanswered after stopDrain are dropped by the stop below.
    pool.waitAnswered(options.stopDrain);
  }
  work.reset();
  ioc.stop();
  if (io.joinable()) io.join();
  // A worker may still post an answer to the stopped context. That handler no longer runs and is
  // released with the context.
  workers.join();
  listeners.clear();
}

void WebServer::Impl::accept(Listener& l) {
  l.acceptor.async_accept([this, &l](boost::system::error_code ec, tcp::socket s) { onAccept(l, ec, std::move(s)); });
}

void WebServer::Impl::onAccept(Listener& l, boost::system::error_code ec, tcp::socket socket) {
  // The is_open test also covers an accept restarted by the retry timer after shutdown closed the
  // acceptor, which fails with an error other than operation_aborted.
  if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;  // stopping
  if (ec) {
    // Out of descriptors, an aborted handshake, ...: the server goes on after a short pause.
    Errorf("Web server: accept failed: %s\n", ec.message());
    // Retrying at once would spin, because a lack of descriptors makes the next accept fail
    // immediately as well.
    l.retry.expires_after(options.acceptRetryPause);
    l.retry.async_wait([this, &l](boost::system::error_code e) {
      if (!e) accept(l);
    });
    return;
  }
  // With a limit of 32 and 32 sessions open, evicting a waiting one lowers the count to 31 and the
  // newcomer brings it back to 32. Eviction is tried only at the limit.
  if (pool.admitted.load() >= options.maxConnections && !pool.evictOldestWaiting()) {
    // Every connection is busy with a request: this one is turned away.
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    SetCloseOnExec(socket.native_handle());
    // No list owns the session: the handlers of its pending operations hold the shared pointer
    // that keeps it alive.
    std::make_shared<Session>(pool, std::move(socket))->start();
  }
  accept(l);
}

WebServer::WebServer(NodeView& node, ServerOptions options) : impl_(std::make_unique<Impl>(node, std::move(options))) {}

WebServer::~WebServer() = default;

Error WebServer::Start() {
  Impl& m = *impl_;
  if (m.options.port < 0 || m.options.port > 65535) return checkWebserverPort(m.options.port);
  auto v4 = std::make_unique<Listener>(m.ioc);
  if (Error e = listenOn(v4->acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(m.options.port))))
    return e;
  // Reads back the port actually bound, so that with port 0 the IPv6 listener and the router use
  // the same number.
  m.port = v4->acceptor.local_endpoint().port();
  m.listeners.push_back(std::move(v4));

  auto v6 = std::make_unique<Listener>(m.ioc);
  if (Error e = listenOn(v6->acceptor, tcp::endpoint(asio::ip::make_address("::1"), m.port))) {
    // Binding ::1 to port 0 tells the two failures apart: if that works, the host has the address
    // and the trouble lies with the wanted port, so the first error is returned.
    boost::system::error_code probe;
    tcp::acceptor test(m.ioc);
    test.open(tcp::v6(), probe);
    if (!probe) test.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), probe);
    // A host without an IPv6 loopback still gets the IPv4 one; a taken port is an error.
    if (!probe) return e;
    Infof("Web server: no IPv6 loopback (%s); serving on 127.0.0.1 only\n", probe.message());
  } else {
    m.listeners.push_back(std::move(v6));
  }

  // The router needs the final port, and the pool needs the router before a request can be read;
  // hence both are set before the accepts and the thread start.
  m.router = std::make_unique<Router>(m.node, m.port, m.options.controlWait, ControlRights(m.options.controlGroup));
  m.pool.router = m.router.get();
  for (auto& l : m.listeners) m.accept(*l);
  m.io = std::thread([&m] { m.ioc.run(); });
  return {};
}

std::uint16_t WebServer::port() const { return impl_->port; }

std::string WebServer::listenAddress() const { return Format("localhost:%d", impl_->port); }

}  // namespace veltrane::web
