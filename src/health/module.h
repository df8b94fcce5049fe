#pragma once
// The health module as one object: the prober, the UDP probe responder, the peer status monitor
// and the statistics task. The composition root builds it before the tunnels module (which
// probes through it) and starts its tasks once the configuration is applied and WireGuard is
// set up; each part is built then, from the settings of that moment.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "health/peer_monitor.h"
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
  StatsSettings stats;
  std::string virtualIP;  // the node's, when the responder starts ("" before login)
};

// The settings from the applied configuration: the WireGuard device, ping_udp_port (refused
// with an error line outside 1..65535), the role, the monitor interval, stats_interval, the
// measured total memory, the node's virtual IP, the WireGuard keepalive and the warning delay.
HealthSettings HealthSettingsFromConfig();

class Health final : public tunnels::PeerProber {
 public:
  // sources: where the monitor reads peers and WireGuard (tunnels::PeerList, WgGetPeers);
  // the statistics read peers from the same place. warnings: where stale peers are raised.
  Health(rpc::ControllerSender& controller, MonitorSources sources, WarningSink& warnings);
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
  const MonitorSources sources_;
  WarningSink& warnings_;

  mutable std::mutex mu_;  // guards prober_ (the other parts are touched by Start only)
  std::shared_ptr<Prober> prober_;
  std::unique_ptr<PeerTrafficWatch> traffic_;
  std::unique_ptr<PeerMonitor> monitor_;
  std::unique_ptr<StatsReporter> stats_;
  std::unique_ptr<UdpPingResponder> responder_;
};

}  // namespace veltrane::health
