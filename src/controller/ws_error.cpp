#include "controller/ws_error.h"

#include "util/format.h"

namespace veltrane::controller {

std::string WebSocketError::text() const {
  return Format("WebSocketError[code=%d ; underlyingError=%v]", code, underlyingError);
}

ConnectionOutcome handleWebSocketError(const TransportError& e) {
  if (!e) return {true, WebSocketError{kWsConnectFailed, Error()}};
  switch (e.cause) {
    case TransportError::Cause::kNameNotResolved:
      return {false, WebSocketError{kWsNameNotResolved, e.err}};
    case TransportError::Cause::kConnectionRefused:
      return {false, WebSocketError{kWsConnectionRefused, e.err}};
    case TransportError::Cause::kOther:
      break;
  }
  return {true, WebSocketError{kWsConnectFailed, e.err}};
}

}  // namespace veltrane::controller
