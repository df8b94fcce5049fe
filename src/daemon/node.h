#pragma once
// The composition root: the node's modules, built once and wired through their constructors.
//
// Built in this order (each gets what it needs from the ones before):
//   ports        the controller channel's adapters over tunnels, hostnet and the broker
//   channel      controller::ControllerChannel: state machine, WebSocket client, login task,
//                dispatcher; it is the rpc::ControllerSender of the node
//   tunnels      tunnels::Tunnels: peer table and tasks, given the channel as sender, no prober
//                yet, and the host actions (hostnet's routes, ufw rules, scripts)
//   web node     what the loopback web server shows and steers: the channel's connection
//                controls and the tunnels' and client's state (the server itself starts in
//                VeltraneMain when the configuration enables it)
//   trace        packettrace::PacketTrace on the daemon's log, installed on the embedded device
//   broker       broker::AuthBrokerMessageProcessor: the broker requests, given the channel as
//                sender for the answers that wait on a directory (reached by the dispatcher
//                through the ports' BrokerAdapter)
// Run() then starts the tasks in the order of the start sequence.
#include <memory>
#include <string>

#include "broker/message_processor.h"
#include "controller/channel.h"
#include "daemon/node_ports.h"
#include "daemon/web_node.h"
#include "packettrace/packet_log.h"
#include "tunnels/module.h"
#include "web/server.h"

namespace veltrane::daemon {

class Node {
 public:
  Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The notification task, initialisation, the embedded device, then VeltraneMain; returns the
  // process's exit status.
  int Run();

  // Capacity, WireGuard set-up, configuration save, background tasks, start-up script, then the
  // controller loop; returns when the loop ends.
  void VeltraneMain();

 private:
  TunnelsAdapter tunnelsPort_;
  HostAdapter hostPort_;
  BrokerAdapter brokerPort_;
  controller::ControllerChannel channel_;
  tunnels::Tunnels tunnels_;
  DaemonWebNode webNode_;
  std::unique_ptr<web::WebServer> webServer_;
  const std::unique_ptr<packettrace::PacketTrace> trace_;
  broker::AuthBrokerMessageProcessor broker_;  // last: its worker stops before the channel goes
};

}  // namespace veltrane::daemon
