#pragma once
// Errors of the controller connection.
//
// WebSocketError carries one of the codes below and the error that caused it. TransportError is
// what the dialler and the socket operations return: an error text plus the cause that
// handleWebSocketError needs to classify it (a name that did not resolve, a refused connection).
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"

namespace veltrane::controller {

enum WebSocketErrorCode : int {
  kWsNameNotResolved = 1,   // the controller's host name did not resolve; not recoverable
  kWsConnectFailed = 2,     // any other failure to connect or close; recoverable
  kWsReceiverClosed = 3,    // the receive side ended while the connection ran; recoverable
  kWsStateRefused = 4,      // the state machine refused the new connection; not recoverable
  kWsConnectionRefused = 5, // the controller refused the TCP connection; not recoverable
};

struct WebSocketError {
  int code = kWsConnectFailed;
  Error underlyingError;

  // "WebSocketError[code=%d ; underlyingError=%v]"
  std::string text() const;
  Error AsError() const { return Error(text()); }
};

struct TransportError {
  enum class Cause { kOther, kNameNotResolved, kConnectionRefused };
  Cause cause = Cause::kOther;
  Error err;

  explicit operator bool() const { return static_cast<bool>(err); }
  std::string text() const { return err.text(); }
};

// The error a connection ended with, as the state machine sees it: a WebSocketError or any
// other error (the machine publishes the first kind only in some states).
class ConnectionError {
 public:
  ConnectionError() = default;
  ConnectionError(WebSocketError ws) : ws_(std::move(ws)), err_(ws_->AsError()) {}
  ConnectionError(Error err) : err_(std::move(err)) {}

  const std::optional<WebSocketError>& websocket() const { return ws_; }
  const Error& error() const { return err_; }
  std::string text() const { return err_.text(); }

 private:
  std::optional<WebSocketError> ws_;
  Error err_;
};

struct ConnectionOutcome {
  bool recoverable = false;
  std::optional<WebSocketError> error;
  bool dialFailed = false;  // the controller was never reached (not a close after a signal)
};

// Classifies a failure to connect or to close: none -> recoverable code 2 without an underlying
// error; a name that did not resolve -> not recoverable, code 1; a refused connection -> not
// recoverable, code 5; anything else -> recoverable, code 2.
ConnectionOutcome handleWebSocketError(const TransportError& e);

}  // namespace veltrane::controller
