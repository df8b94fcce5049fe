#pragma once
// One controller connection at a time, and the send path every producer uses.
//
// wsclient_start runs a connection from dialling to close on the caller's task (the connection
// task): it dials, tells the state machine, starts the receive task and the login task, then
// serves the send queue until a stop value on `done`, the end of the receive side, or a signal.
//
// Producers (login task, handlers on the receive task, statistics, notifications, local API) use
// SendRequest; stop requests use WsDisconnect/WsTerminate. Outside a running connection:
//   - a request fails at once with "no controller connection" (nothing is kept for later);
//   - a producer blocked on a full send queue wakes with an error when its connection ends;
//   - a stop request is kept (the first one wins) and acted on by the controller loop before the
//     next attempt, also cutting a retry pause short, so a local disconnect during a retry pause
//     stops the daemon instead of waiting for the next connection.
// Signals on the interrupt queue that arrive between connections are kept the same way.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/json/value.hpp>

#include "controller/connection_state.h"
#include "controller/requests.h"
#include "controller/ws_error.h"
#include "controller/ws_transport.h"
#include "core/client.h"
#include "util/chan.h"

namespace veltrane::controller {

struct ConnectionSettings {
  bool secure = true;
  std::string host;
  std::int64_t port = 0;   // as configured; outside 1..65535 the dial fails
  std::string caFileName;  // resolved; "" selects the built-in chain
  std::chrono::milliseconds handshakeLimit{std::chrono::seconds(45)};
  std::chrono::milliseconds writeLimit{std::chrono::seconds(30)};
  // Silence from the controller before a ping; twice this without any frame ends the connection
  // as lost (recoverable, as a close is).
  std::chrono::milliseconds pingAfter{std::chrono::seconds(30)};
  std::chrono::milliseconds idleWake{std::chrono::seconds(60)};  // the connection task's timer
  std::chrono::milliseconds closeWait{std::chrono::seconds(1)};  // after the close frame
};

// Reads "USE_TLS" (logging what it found): unset or empty -> secure; otherwise "1", "t", "T",
// "TRUE", "true", "True" -> secure, anything else -> plain.
bool useTlsFromEnvironment();

// Handles each message the controller sends, on the receive task, one at a time. Returns the
// reply to write back (with the message's own type), or nothing.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::optional<boost::json::value> processMessage(int msgType, const std::string& msg) = 0;
};

// A stop request or a signal that found no connection to act on.
struct PendingStop {
  bool fromSignal = false;
  bool recoverable = false;  // the value of the stop request (true: disconnect)
};

class WsClient {
 public:
  // The login task of one connection. Runs on its own thread; stop is requested, and its reply
  // queue closed, when the connection ends; the connection waits for it to return.
  using LoginTask = std::function<void(std::stop_token)>;

  // clientData: the node's record, whose send counters the send path keeps.
  WsClient(controllerConnectionStateMachine& machine, Chan<int>& interrupts, core::ClientData& clientData);
  ~WsClient();

  void SetMessageHandler(MessageHandler* handler);  // must outlive every connection
  void SetLoginTask(LoginTask task);

  // Runs one connection to its end.
  ConnectionOutcome wsclient_start(const ConnectionSettings& settings);

  // Puts a request on the running connection's send queue; waits while the queue is full.
  Error SendRequest(veltraneRequest request);
  // true on `done`: the connection ends recoverable (graceful); false: not recoverable.
  void WsDisconnect();
  void WsTerminate();

  // The reply pairing table of the running connection (the dispatcher hands replies to it).
  ReplyTable& responseChannels() { return replies_; }

  // Waits until the deadline or until a stop request or a signal comes in while no connection
  // runs; used for the retry pauses. Returns at once when one is already pending.
  void WaitForStop(Clock::time_point deadline);
  std::optional<PendingStop> TakePendingStop();

  bool connected() const;
  // The login task, after a successful login: the next retry pause starts again at 5 s.
  void resetRetryInterval() { machine_.resetRetryInterval(); }

 private:
  struct Queues;
  void stop(bool value);
  void receiveHandler(std::shared_ptr<WsConnection> conn, std::shared_ptr<Queues> q);
  Error rpcSend(WsConnection& conn, const rpc::RPCMessageIdentifiable& req);
  ConnectionOutcome closeOnSignal(WsConnection& conn, Queues& q, const ConnectionSettings& s);

  controllerConnectionStateMachine& machine_;
  Chan<int>& interrupts_;
  core::ClientData& clientData_;
  ReplyTable replies_;
  Chan<bool> wake_{1};  // wakes WaitForStop when a stop request is kept

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<Queues> current_;
  MessageHandler* handler_ = nullptr;
  LoginTask login_;
  std::optional<PendingStop> pending_;
};

// getWSConn: the dial of one connection with the roots, the URL and the log lines it needs.
// `cancel` (optional) cuts the dial short.
std::pair<std::shared_ptr<WsConnection>, TransportError> getWSConn(const ConnectionSettings& s,
                                                                   std::shared_ptr<DialCancel> cancel = nullptr);

}  // namespace veltrane::controller
