#pragma once
// The loopback HTTP server: 127.0.0.1 and ::1 on the configured port.
//
// One I/O thread accepts and reads and writes every connection (one Session object each); the
// answers are built on a small pool of worker threads, so a slow page or a control request
// never stalls other connections. Bounded on every side: at most maxConnections at once (the
// connection waiting longest for its request makes room for a new one), a size limit on the
// header and body, and deadlines on reading a request, on idle keep-alive and on writing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "web/control_rights.h"
#include "web/node.h"

namespace veltrane::web {

struct ServerOptions {
  std::int64_t port = 0;  // 0 picks a free port (tests); the daemon checks its port first
  std::size_t maxConnections = 32;
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};  // first request, whole
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};     // keep-alive, next request
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  std::size_t headerLimit = 8 * 1024;
  std::size_t bodyLimit = 64 * 1024;
  std::size_t workers = 4;
  std::chrono::milliseconds acceptRetryPause{std::chrono::milliseconds(200)};
  std::chrono::milliseconds controlWait{std::chrono::seconds(5)};  // disconnect and logout
  // When the server stops, how long requests already read still get to be answered.
  std::chrono::milliseconds stopDrain{std::chrono::seconds(2)};
  std::string controlGroup = kDefaultControlGroup;  // besides root, who may change the node (ControlRights)
};

// Checks the configured port; the text of the error line when it is outside 1-65535.
Error checkWebserverPort(std::int64_t port);

class WebServer {
 public:
  WebServer(NodeView& node, ServerOptions options);
  // Stops accepting, lets the requests already read be answered (ServerOptions::stopDrain),
  // then closes every connection and joins the threads.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens on 127.0.0.1 and ::1 (::1 is skipped with a log line when the host has
  // no IPv6 loopback). Then serves on threads of its own until destroyed.
  Error Start();

  std::uint16_t port() const;
  // "localhost:<port>", known once Start has succeeded.
  std::string listenAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::web
