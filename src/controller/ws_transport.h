#pragma once
// One WebSocket connection to the controller, over TLS or plain TCP.
//
// The connection owns its socket and an I/O thread that runs every socket operation; callers in
// other threads block on the result. One read and one write (plus the close frame) may be in
// progress at the same time: the receive task reads, the connection task and the receive task
// write under the connection's write mutex. Every wait that depends on the peer has a limit.
//
// A controller that goes away without a FIN or RST (a dropped NAT mapping, a pulled cable, a
// hung process) is noticed in two ways: when nothing has been received for pingAfter a
// WebSocket ping goes out, and when neither its pong nor any other frame arrives within a
// further pingAfter the pending read fails ("controller connection lost: ..."); below that,
// TCP keepalive probes and TCP_USER_TIMEOUT end a socket whose peer no longer acknowledges.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controller/proxy_env.h"
#include "controller/ws_error.h"
#include "util/chan.h"

namespace veltrane::controller {

// WebSocket message types (RFC 6455 opcodes).
enum WsMessageType : int { kTextMessage = 1, kBinaryMessage = 2 };

// Lets another task cut a dial short (a signal during a slow handshake).
class DialCancel {
 public:
  // The dial in progress fails at once; a dial that starts later fails before it begins.
  void Cancel();

 private:
  friend class WsConnection;
  std::mutex mu_;  // guards both fields
  std::function<void()> cancelDial_;
  bool cancelled_ = false;
};

struct DialSettings {
  bool secure = true;
  std::string host;
  std::uint16_t port = 0;
  std::string path = "/socket";
  std::string rootsPem;  // trusted roots when secure (every certificate is an anchor)
  // Resolving, connecting, TLS and the opening handshake together.
  std::chrono::milliseconds handshakeLimit{std::chrono::seconds(45)};
  // One write, from start to completion; a stuck write closes the connection.
  std::chrono::milliseconds writeLimit{std::chrono::seconds(30)};
  // Silence before a ping; twice this without any frame from the controller ends the read.
  std::chrono::milliseconds pingAfter{std::chrono::seconds(30)};
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  std::shared_ptr<DialCancel> cancel;  // optional
  std::optional<ProxyTarget> proxy;    // plain connections only: tunnel through this HTTP proxy

  std::string url() const;  // "wss://host:port/socket" or "ws://host:port/socket"
};

struct WsMessage {
  int type = kTextMessage;
  std::string data;
};

class WsConnection {
 public:
  // Dials and completes the opening handshake within settings.handshakeLimit.
  static std::pair<std::shared_ptr<WsConnection>, TransportError> Dial(const DialSettings& settings);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Blocks until the next text or binary message; control frames are handled inside.
  TransportError Read(WsMessage& out);
  // Writes one whole message; one writer at a time.
  TransportError Write(int type, std::string_view data);
  // Starts the closing handshake with `code`. The result arrives on the returned queue: an error
  // when the close frame could not be sent, none once the peer answered. The close does not
  // wait for the peer beyond what the caller chooses to wait.
  std::shared_ptr<Chan<TransportError>> StartClose(std::uint16_t code);
  // Closes the socket without a close frame; a pending Read fails. Idempotent.
  void Close();
  // True once this side ended the connection (Close, StartClose or a stuck write), so that a
  // read failing afterwards is known to be the daemon's own doing, not a lost controller.
  bool ClosedLocally() const { return closedLocally_.load(); }

  const std::string& url() const;

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::mutex writeMu_;  // one write on the socket at a time
  std::atomic<bool> closedLocally_{false};
};

// TCP keepalive with short probes and TCP_USER_TIMEOUT on a connected socket: a peer that stops
// acknowledging is given up after about `limit` whether data is waiting to go out or not.
TransportError SetLivenessOptions(int fd, std::chrono::milliseconds limit);

}  // namespace veltrane::controller
