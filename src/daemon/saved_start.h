#pragma once
// Starting the node from its saved state while the controller cannot be reached, and handing
// over to the controller's state at the next login.
#include <mutex>
#include <string>
#include <vector>

#include "controller/node_ports.h"
#include "core/client.h"
#include "tunnels/module.h"
#include "tunnels/saved_state_recorder.h"
#include "tunnels/wg_config.h"

namespace veltrane::daemon {

// The node's saved state belongs to its configured name and WireGuard key.
tunnels::SavedStateOwner NodeStateOwner(const tunnels::WireGuard& wg);

class SavedStart {
 public:
  // tunnels is built after this object, which only keeps its address.
  SavedStart(tunnels::Tunnels& tunnels, const tunnels::WireGuard& wg, tunnels::SavedStateRecorder& recorder,
             controller::HostPort& host)
      : tunnels_(tunnels), wg_(wg), recorder_(recorder), host_(host) {}

  // Loads the recorder's file and, when it is usable (younger than the grace, of this node,
  // well formed), puts the virtual IP on the interface and brings its peers up.
  void Start();
  // After a login's client parameters: ends the peers of the saved state that the controller
  // no longer names (the others are refreshed by its peer information, in place).
  void HandOverToController();
  // The saved state's received time, or zero when the node did not start from it.
  core::TimePoint ReceivedAt() const;

 private:
  tunnels::Tunnels& tunnels_;
  const tunnels::WireGuard& wg_;
  tunnels::SavedStateRecorder& recorder_;
  controller::HostPort& host_;
  mutable std::mutex mu_;  // guards the two fields below
  std::vector<std::string> restored_;
  core::TimePoint receivedAt_{};
};

}  // namespace veltrane::daemon
