#pragma once
// The composition root: the node's modules, built once and wired through their constructors.
//
// Built in this order (each gets what it needs from the ones before):
//   ports        the controller channel's adapters over tunnels and hostnet
//   channel      controller::ControllerChannel: state machine, WebSocket client, login task,
//                dispatcher (no broker yet); it is the rpc::ControllerSender of the node
//   ufw journal  hostnet::UfwJournal: the record of the firewall rules this node opened, opened
//                on the configured device once the configuration is loaded
//   tunnels      tunnels::Tunnels: peer table and tasks, given the channel as sender, no prober
//                yet, and the host actions (hostnet's routes, ufw rules with the journal, scripts)
//   notifier     ServiceNotifier: READY=1, STATUS= and STOPPING=1 for systemd
// Run() then starts the tasks in the order of the start sequence.
#include <string>

#include "controller/channel.h"
#include "daemon/node_ports.h"
#include "daemon/service_notify.h"
#include "hostnet/ufw_journal.h"
#include "tunnels/module.h"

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
  controller::ControllerChannel channel_;
  hostnet::UfwJournal ufwJournal_{hostnet::StateDirectory()};
  tunnels::Tunnels tunnels_;
  ServiceNotifier notifier_;
};

}  // namespace veltrane::daemon
