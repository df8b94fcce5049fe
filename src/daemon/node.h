#pragma once
// The composition root: the node's modules, built once and wired through their constructors.
//
// Built in this order (each gets what it needs from the ones before):
//   warnings     health::Warnings: the node's health warnings, handed as a WarningSink to every
//                module that can see a fault
//   client data  core::ClientData: the node's one runtime record (token, status, parameters,
//                policies, send counters), handed by reference to the channel, the outage grace,
//                WireGuard, health, tunnels, the host actions, the web node, the debug bundle,
//                the broker and the notifier; its status changes carry daemonClientStatus, and
//                Run() switches status publishing on for a gateway
//   wireguard    tunnels::WireGuard: the device table, its listen port and the configuration
//                client, for the tunnels' host actions, health, the saved state and the web node
//   host state   hostnet::HostState: what the node has put on the host (address, link, routes,
//                the peers whose ufw rules it keeps), written by the host actions
//   ports        the controller channel's adapters over tunnels, hostnet and the broker
//   channel      controller::ControllerChannel: state machine, WebSocket client, login task,
//                dispatcher; it is the rpc::ControllerSender of the node
//   saved state  tunnels::SavedStateRecorder (the node's applied state on disk, opened on the
//                configured device), daemon::SavedStart (a start from it) and
//                controller::OutageGrace (the last policy kept while the controller is away),
//                given to the tunnels adapter, the controller loop and the web node
//   health       health::Health: prober, UDP probe responder, peer status monitor, statistics;
//                given the channel as sender; its tasks start in VeltraneMain
//   ufw journal  hostnet::UfwJournal: the record of the firewall rules this node opened, opened
//                on the configured device once the configuration is loaded
//   tunnels      tunnels::Tunnels: peer table and tasks, given the channel as sender, health as
//                prober, and the host actions (hostnet's routes, ufw rules with the journal,
//                scripts, all recorded in the host state)
//   keeper       hostnet::HostStateKeeper: puts back what others remove of the host state (and
//                the journal's rules), raising into the warnings; its task starts in
//                VeltraneMain once the device is up
//   web node     what the loopback web server shows and steers: the channel's connection
//                controls and the tunnels' and client's state (the server itself starts in
//                VeltraneMain when the configuration enables it); `explain` also reads the
//                ufw journal
//   trace        packettrace::PacketTrace on the daemon's log, installed on the embedded device
//   capture      packettrace::PacketCapture, installed on the embedded device beside the trace,
//                and the control node that serves it and the debug bundle on the root-only
//                control socket (started in VeltraneMain)
//   broker       broker::AuthBrokerMessageProcessor: the broker requests, given the channel as
//                sender for the answers that wait on a directory (reached by the dispatcher
//                through the ports' BrokerAdapter)
//   notifier     ServiceNotifier: READY=1, STATUS= (with the worst standing warning) and
//                STOPPING=1 for systemd
//   host checks  hostnet::HostChecks: ufw and forwarding on a gateway, the log file; started in
//                VeltraneMain
// Run() then starts the tasks in the order of the start sequence.
#include <memory>
#include <mutex>
#include <string>

#include "broker/message_processor.h"
#include "controller/channel.h"
#include "daemon/control_node.h"
#include "controller/outage_grace.h"
#include "daemon/node_ports.h"
#include "daemon/saved_start.h"
#include "daemon/service_notify.h"
#include "daemon/web_node.h"
#include "health/module.h"
#include "health/warnings.h"
#include "hostnet/host_state.h"
#include "hostnet/host_state_keeper.h"
#include "hostnet/host_checks.h"
#include "hostnet/ufw_journal.h"
#include "packettrace/packet_log.h"
#include "tunnels/module.h"
#include "tunnels/wg_config.h"
#include "web/control_socket.h"
#include "tunnels/saved_state_recorder.h"
#include "web/server.h"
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
  // The root-only control socket on the configured path; a failure is logged, not fatal.
  void StartControlSocket();
  controller::OutageGraceHooks GraceHooks();

  health::Warnings warnings_;  // first: every other part may raise into it until it is gone
  core::ClientData clientData_;   // the node's runtime record; before every part that keeps it
  // The device table, listen port and configuration client.
  tunnels::WireGuard wireGuard_{clientData_};
  hostnet::HostState hostState_;
  TunnelsAdapter tunnelsPort_;
  HostAdapter hostPort_;
  BrokerAdapter brokerPort_;
  controller::ControllerChannel channel_;
  tunnels::SavedStateRecorder savedState_;
  SavedStart savedStart_;
  controller::OutageGrace grace_;
  health::Health health_;
  hostnet::UfwJournal ufwJournal_{hostnet::StateDirectory()};
  tunnels::Tunnels tunnels_;
  hostnet::UfwReader ufwReader_;  // one reader of ufw for the keeper and the host checks
  hostnet::HostStateKeeper hostKeeper_;
  DaemonWebNode webNode_;
  std::unique_ptr<web::ApiService> webServer_;  // raises "api-listen-failed" while the port is held
  const std::unique_ptr<packettrace::PacketTrace> trace_;
  packettrace::PacketCapture capture_;
  std::mutex offloadsMu_;  // guards offloads_, written once by the device's thread
  std::string offloads_;
  DaemonControlNode controlNode_;
  std::unique_ptr<web::ControlSocket> controlSocket_;
  ServiceNotifier notifier_{warnings_, clientData_};
  hostnet::HostChecks hostChecks_{warnings_, hostnet::RealHostProbes(ufwReader_)};
  broker::AuthBrokerMessageProcessor broker_;  // last: its worker stops before the channel goes
};

}  // namespace veltrane::daemon
