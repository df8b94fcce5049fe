#pragma once
// The composition root: the node's modules, built once and wired through their constructors.
//
// Built in this order (each gets what it needs from the ones before):
//   ports        the controller channel's adapters over tunnels and hostnet
//   channel      controller::ControllerChannel: state machine, WebSocket client, login task,
//                dispatcher (no broker yet); it is the rpc::ControllerSender of the node
//   tunnels      tunnels::Tunnels: peer table and tasks, given the channel as sender, no prober
//                yet, and the host actions (hostnet's routes, ufw rules, scripts)
// Run() then starts the tasks in the order of the start sequence.
#include <string>

#include "controller/channel.h"
#include "daemon/node_ports.h"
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
  tunnels::Tunnels tunnels_;
};

}  // namespace veltrane::daemon
