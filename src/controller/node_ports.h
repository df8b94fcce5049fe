#pragma once
// What login and dispatch need from the modules outside the controller channel: the peer table
// and WireGuard set-up (tunnels), the host's interface (hostnet), the node's health warnings and
// its runtime record. The composition root passes its adapters and its record to the dispatcher
// and the login task; tests pass recorders and a record of their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "health/warnings.h"
#include "util/error.h"

namespace veltrane::controller {

// A peer of the peer table as the notification handlers see it.
struct PeerRef {
  std::string EnclaveId;
  std::string Role;
  std::function<void()> Terminate;
  std::function<void(const std::string& status)> ChangeStatus;
};

class TunnelsPort {
 public:
  virtual ~TunnelsPort() = default;
  virtual std::optional<PeerRef> peerGet(const std::string& name) = 0;
  virtual Error sendPeerInfoReq(const core::PolicyInfo& policy) = 0;
  virtual Error processPeerInfo(const std::string& msg) = 0;
  virtual void TerminatePeersFromAdapter(const std::string& wgKey) = 0;
  virtual void ConfigureWgControllerKey(const std::string& wgControllerKey) = 0;
  virtual void cleanPeersProcess() = 0;
  virtual std::string WgGetMyPublicKey() = 0;  // "" before the device exists
  virtual std::int64_t WgListenPort() = 0;
  // The controller's last word on this node (DisconnectDevice, a refused login): the saved
  // node state goes, so a later start cannot bring back what the controller ended.
  virtual void ForgetSavedState() = 0;
};

class HostPort {
 public:
  virtual ~HostPort() = default;
  virtual void ConfigureInterface(const std::string& virtualIP) = 0;  // on the WireGuard device
  virtual std::vector<std::string> myLocalAddresses() = 0;
};

// Together, as login and dispatch take them.
struct NodePorts {
  TunnelsPort& tunnels;
  HostPort& host;
  health::WarningSink& warnings;  // the controller's refusals and the connection's outages
  core::ClientData& clientData;   // the node's runtime record: token, status, parameters
};

}  // namespace veltrane::controller
