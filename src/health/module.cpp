#include "health/module.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/capacity.h"
#include "core/client.h"
#include "core/config.h"
#include "core/tunables.h"
#include "health/os_stats.h"
#include "logging/logger.h"
#include "tunnels/wg_config.h"

namespace veltrane::health {

namespace {

// The tunnel device's MTU as the interface has it now (an operator may change it at run time),
// or the configured one when the interface cannot be read.
int TunnelDeviceMtu(const std::string& device) {
  ifreq ifr{};
  if (device.size() < sizeof ifr.ifr_name) {
    std::memcpy(ifr.ifr_name, device.data(), device.size());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      const int rc = ::ioctl(fd, SIOCGIFMTU, &ifr);
      ::close(fd);
      if (rc == 0 && ifr.ifr_mtu > 0) return ifr.ifr_mtu;
    }
  }
  return core::TunnelMtu();
}

}  // namespace

HealthSettings HealthSettingsFromConfig(const core::ClientData& clientData) {
  HealthSettings s;
  const bool gateway = core::Config.Client.Role == "S";
  s.probe.device = core::GetDeviceName();
  s.probe.udpPort = UdpPingPortFromConfig(core::Config.Client.PingUdpPort);
  s.probe.gateway = gateway;
  s.monitorInterval = core::MonitorInterval();
  s.keepalive = core::Config.Wireguard.Keepalive > 0 ? std::chrono::seconds(core::Config.Wireguard.Keepalive)
                                                     : tunnels::kDefaultKeepalive;
  s.tunnelMtu = [device = s.probe.device] { return TunnelDeviceMtu(device); };
  s.stats.configuredInterval = core::Config.Client.StatsInterval;
  s.stats.gateway = gateway;
  s.stats.totalMemoryKB = [] { return core::totalMemoryKB(); };
  s.virtualIP = clientData.VirtualIP();
  return s;
}

Health::Health(rpc::ControllerSender& controller, const core::ClientData& clientData, MonitorSources sources,
               WarningSink& warnings)
    : controller_(controller), clientData_(clientData), sources_(std::move(sources)), warnings_(warnings) {}

Health::~Health() {
  // The tasks that use the prober end first.
  monitor_.reset();
  stats_.reset();
  responder_.reset();
  std::lock_guard lk(mu_);
  prober_.reset();
}

void Health::Start(const HealthSettings& settings) {
  std::shared_ptr<Prober> prober;
  {
    std::lock_guard lk(mu_);
    if (prober_) return;
    prober_ = std::make_shared<Prober>(settings.probe);
    prober = prober_;
  }
  traffic_ = std::make_unique<PeerTrafficWatch>(warnings_, settings.keepalive, settings.staleDelay);
  sendErrors_ = std::make_unique<PeerSendErrorWatch>(warnings_, settings.keepalive, settings.sendErrorsDelay);
  pathMtu_ = std::make_unique<PathMtuWatch>(warnings_, settings.tunnelMtu, settings.pathMtuDelay);
  monitor_ = std::make_unique<PeerMonitor>(sources_, *prober, settings.monitorInterval,
                                           std::vector<PeerPassWatch*>{traffic_.get(), sendErrors_.get(), pathMtu_.get()});
  stats_ = std::make_unique<StatsReporter>(settings.stats, controller_, clientData_, sources_.peers,
                                           [] { return GetOSStats(); });
  responder_ = std::make_unique<UdpPingResponder>(settings.probe, settings.virtualIP);
  monitor_->Start();
  stats_->Start();
  responder_->Start();
}

void Health::SendPing(const std::shared_ptr<tunnels::Peer>& peer) {
  std::shared_ptr<Prober> prober;
  {
    std::lock_guard lk(mu_);
    prober = prober_;
  }
  if (prober) {
    prober->SendPing(peer);
  } else {
    logging::Debugf("SendPing %s: the prober has not started\n", peer ? peer->Name() : "");
  }
}

}  // namespace veltrane::health
