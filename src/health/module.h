#pragma once
// The health module as one object: the prober, the UDP probe responder, the peer status monitor
// and the statistics task. The composition root builds it before the tunnels module (which
// probes through it) and starts its tasks once the configuration is applied and WireGuard is
// set up; each part is built then, from the settings of that moment.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "health/path_mtu_watch.h"
#include "health/peer_monitor.h"
#include "health/peer_send_errors.h"
#include "health/probe_settings.h"
#include "health/prober.h"
#include "health/stats_reporter.h"
#include "health/udp_responder.h"
#include "rpc/sender.h"
#include "tunnels/prober.h"

namespace veltrane::health {

struct HealthSettings {
  ProbeSettings probe;
  std::chrono::milliseconds monitorInterval{std::chrono::seconds(20)};
  std::chrono::seconds keepalive{30};          // the peers' persistent keepalive
  std::chrono::milliseconds staleDelay{0};     // before a stale peer's warning shows
  std::chrono::milliseconds sendErrorsDelay{kSendErrorsDelay};  // ... a peer's send errors
  std::chrono::milliseconds pathMtuDelay{kPathMtuLowDelay};     // ... a path MTU too small
  std::function<int()> tunnelMtu;  // the tunnel device's MTU now; none: never path-mtu-low
  StatsSettings stats;
  std::string virtualIP;  // the node's, when the responder starts ("" before login)
};

// The settings from the applied configuration: the WireGuard device, ping_udp_port (refused
// with an error line outside 1..65535), the role, the monitor interval, stats_interval, the
// measured total memory, the virtual IP of the node's record, the WireGuard keepalive and the
// tunnel device's MTU (read from the interface at each monitor pass).
HealthSettings HealthSettingsFromConfig(const core::ClientData& clientData);

class Health final : public tunnels::PeerProber {
 public:
  // sources: where the monitor reads peers and WireGuard (tunnels::PeerList,
  // tunnels::WireGuard::WgGetPeers); the statistics read peers from the same place, and the
  // login token from clientData. warnings: where the peers' warnings are raised.
  Health(rpc::ControllerSender& controller, const core::ClientData& clientData, MonitorSources sources,
         WarningSink& warnings);
  ~Health() override;
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Builds the parts and starts, in this order, the peer status task, the statistics task and
  // the UDP probe responder. Once only; later calls do nothing.
  void Start(const HealthSettings& settings);

  // A probe by the prober; before Start only a debug line.
  void SendPing(const std::shared_ptr<tunnels::Peer>& peer) override;

 private:
  rpc::ControllerSender& controller_;
  const core::ClientData& clientData_;
  const MonitorSources sources_;
  WarningSink& warnings_;

  mutable std::mutex mu_;  // guards prober_ (the other parts are touched by Start only)
  std::shared_ptr<Prober> prober_;
  std::unique_ptr<PeerTrafficWatch> traffic_;
  std::unique_ptr<PeerSendErrorWatch> sendErrors_;
  std::unique_ptr<PathMtuWatch> pathMtu_;
  std::unique_ptr<PeerMonitor> monitor_;
  std::unique_ptr<StatsReporter> stats_;
  std::unique_ptr<UdpPingResponder> responder_;
};

}  // namespace veltrane::health
