#pragma once
// The controller channel's view of the tunnels and of the host, over the real modules.
#include "controller/node_ports.h"

namespace veltrane::daemon {

class TunnelsAdapter : public controller::TunnelsPort {
 public:
  std::optional<controller::PeerRef> peerGet(const std::string& name) override;
  Error sendPeerInfoReq(const core::PolicyInfo& policy) override;
  Error processPeerInfo(const std::string& msg) override;
  void TerminatePeersFromAdapter(const std::string& wgKey) override;
  void ConfigureWgControllerKey(const std::string& wgControllerKey) override;
  void cleanPeersProcess() override;
  std::string WgGetMyPublicKey() override;
  std::int64_t WgListenPort() override;
};

class HostAdapter : public controller::HostPort {
 public:
  void ConfigureInterface(const std::string& virtualIP) override;
  std::vector<std::string> myLocalAddresses() override;
};

}  // namespace veltrane::daemon
