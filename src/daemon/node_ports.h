#pragma once
// The controller channel's view of the tunnels, of the host and of the broker, over the real
// modules.
#include "broker/message_processor.h"
#include "controller/broker_handler.h"
#include "controller/node_ports.h"
#include "hostnet/host_state.h"
#include "controller/outage_grace.h"
#include "tunnels/module.h"
#include "tunnels/saved_state_recorder.h"
#include "tunnels/wg_config.h"

namespace veltrane::daemon {

class SavedStart;

class TunnelsAdapter : public controller::TunnelsPort {
 public:
  // The saved node state is kept in step with what the controller changes; its owners and the
  // tunnels are built after the adapter, which only keeps their addresses.
  TunnelsAdapter(tunnels::Tunnels& tunnels, const tunnels::WireGuard& wg, tunnels::SavedStateRecorder* saved,
                 SavedStart* savedStart, controller::OutageGrace* grace)
      : tunnels_(tunnels), wg_(wg), saved_(saved), savedStart_(savedStart), grace_(grace) {}
  std::optional<controller::PeerRef> peerGet(const std::string& name) override;
  Error sendPeerInfoReq(const core::PolicyInfo& policy) override;
  Error processPeerInfo(const std::string& msg) override;
  void TerminatePeersFromAdapter(const std::string& wgKey) override;
  void ConfigureWgControllerKey(const std::string& wgControllerKey) override;
  void cleanPeersProcess() override;
  std::string WgGetMyPublicKey() override;
  std::int64_t WgListenPort() override;
  void ForgetSavedState() override;

 private:
  tunnels::Tunnels& tunnels_;
  const tunnels::WireGuard& wg_;
  tunnels::SavedStateRecorder* const saved_;
  SavedStart* const savedStart_;
  controller::OutageGrace* const grace_;
};

class HostAdapter : public controller::HostPort {
 public:
  // The address set on the device is recorded in state, for the host state keeper.
  explicit HostAdapter(hostnet::HostState& state) : state_(state) {}
  void ConfigureInterface(const std::string& virtualIP) override;
  std::vector<std::string> myLocalAddresses() override;

 private:
  hostnet::HostState& state_;
};

// The broker as the dispatcher sees it. The broker sends its late replies through the channel,
// so it is built after the channel, which gets this forwarder: it only binds the broker at
// construction and calls it once messages flow.
class BrokerAdapter : public controller::BrokerHandler {
 public:
  explicit BrokerAdapter(broker::AuthBrokerMessageProcessor* broker) : broker_(broker) {}
  std::optional<boost::json::value> processAuthBrokerEnable(const std::string& msg) override;
  std::optional<boost::json::value> processAuthBrokerDisable(const std::string& msg) override;
  std::optional<boost::json::value> processAuthBrokerLogin(const std::string& msg) override;
  std::optional<boost::json::value> processAuthBrokerGetUserList(const std::string& msg) override;

 private:
  broker::AuthBrokerMessageProcessor* broker_;
};

}  // namespace veltrane::daemon
