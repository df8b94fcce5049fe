#pragma once
// The node's controller channel, built once by the composition root: the connection state
// machine (publishing on the core notification queues), its pause clock, the interrupt queue,
// and the WebSocket client with the login task and the dispatcher installed.
//
// It is the rpc::ControllerSender of every producer outside the channel (peer table, health
// reports, local API, broker), and it carries the local API's connection controls.
#include <memory>

#include "controller/broker_handler.h"
#include "controller/connection_health.h"
#include "controller/connection_state.h"
#include "controller/controller_loop.h"
#include "controller/dispatch.h"
#include "controller/node_ports.h"
#include "controller/ws_client.h"
#include "rpc/sender.h"
#include "util/chan.h"

namespace veltrane::controller {

class ControllerChannel : public rpc::ControllerSender {
 public:
  // broker may be null (the dispatcher then answers the broker's requests with status 4). The
  // ports' record is the one the send path, the login task and the dispatcher keep.
  ControllerChannel(NodePorts ports, BrokerHandler* broker);
  ControllerChannel(const ControllerChannel&) = delete;
  ControllerChannel& operator=(const ControllerChannel&) = delete;

  // SendRequest without a reply queue.
  Error Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) override;

  // Runs the controller loop; subscribes SIGINT and SIGTERM first. Returns when the loop ends.
  // Failed attempts raise "controller-unreachable" (hooks.attemptFailed is the channel's own).
  void Run(const LoopHooks& hooks);

  void WsDisconnect() { client_.WsDisconnect(); }  // local disconnect, controller "Error"
  void WsTerminate() { client_.WsTerminate(); }    // DisconnectDevice, failed login
  void ClientLogout();                             // the local API's logout

  WsClient& client() { return client_; }
  controllerConnectionStateMachine& machine() { return machine_; }

 private:
  core::ClientData& clientData_;
  LoopPauseClock clock_;
  Chan<int> interrupts_{1};
  ConnectionHealth health_;  // the machine's publisher: raises and clears controller-unreachable
  controllerConnectionStateMachine machine_;
  WsClient client_;
  Dispatcher dispatcher_;
};

}  // namespace veltrane::controller
