#pragma once
// The one way to the controller for producers outside the controller channel (peer table,
// health reports, local API, broker): they queue requests; the connection task writes them.
#include <memory>

#include "rpc/common.h"
#include "util/error.h"

namespace veltrane::rpc {

class ControllerSender {
 public:
  virtual ~ControllerSender() = default;
  // Queues one request on the running connection's send queue without a reply queue. Waits while
  // the queue is full; fails at once with "no controller connection" when none runs, and wakes
  // with an error when the connection ends while it waits.
  virtual Error Send(std::shared_ptr<const RPCMessageIdentifiable> request) = 0;
};

}  // namespace veltrane::rpc
