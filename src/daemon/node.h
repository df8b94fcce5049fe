#pragma once
// The composition root: the node's modules, built once and wired through their constructors.
//
// Built in this order (each gets what it needs from the ones before):
//   warnings     health::Warnings: the node's health warnings, handed as a WarningSink to every
//                module that can see a fault
//   ports        the controller channel's adapters over tunnels, hostnet and the broker
//   channel      controller::ControllerChannel: state machine, WebSocket client, login task,
//                dispatcher; it is the rpc::ControllerSender of the node
//   health       health::Health: prober, UDP probe responder, peer status monitor, statistics;
//                given the channel as sender; its tasks start in VeltraneMain
//   ufw journal  hostnet::UfwJournal: the record of the firewall rules this node opened, opened
//                on the configured device once the configuration is loaded
//   tunnels      tunnels::Tunnels: peer table and tasks, given the channel as sender, health as
//                prober, and the host actions (hostnet's routes, ufw rules with the journal,
//                scripts)
//   web node     what the loopback web server shows and steers: the channel's connection
//                controls and the tunnels' and client's state (the server itself starts in
//                VeltraneMain when the configuration enables it)
//   trace        packettrace::PacketTrace on the daemon's log, installed on the embedded device
//   broker       broker::AuthBrokerMessageProcessor: the broker requests, given the channel as
//                sender for the answers that wait on a directory (reached by the dispatcher
//                through the ports' BrokerAdapter)
//   notifier     ServiceNotifier: READY=1, STATUS= and STOPPING=1 for systemd
// Run() then starts the tasks in the order of the start sequence.
#include <memory>
#include <string>

#include "broker/message_processor.h"
#include "controller/channel.h"
#include "daemon/node_ports.h"
#include "daemon/service_notify.h"
#include "daemon/web_node.h"
#include "health/module.h"
#include "health/warnings.h"
#include "hostnet/ufw_journal.h"
#include "packettrace/packet_log.h"
#include "tunnels/module.h"
#include "web/service.h"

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
  health::Warnings warnings_;  // first: every other part may raise into it until it is gone
  TunnelsAdapter tunnelsPort_;
  HostAdapter hostPort_;
  BrokerAdapter brokerPort_;
  controller::ControllerChannel channel_;
  health::Health health_;
  hostnet::UfwJournal ufwJournal_{hostnet::StateDirectory()};
  tunnels::Tunnels tunnels_;
  DaemonWebNode webNode_;
  std::unique_ptr<web::ApiService> webServer_;  // raises "api-listen-failed" while the port is held
  const std::unique_ptr<packettrace::PacketTrace> trace_;
  ServiceNotifier notifier_;
  broker::AuthBrokerMessageProcessor broker_;  // last: its worker stops before the channel goes
};

}  // namespace veltrane::daemon
