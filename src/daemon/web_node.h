#pragma once
// The node as the loopback web server sees it: the peer table, the client record, WireGuard's
// listings and the controller connection, behind web::NodeView.
#include <memory>

#include "controller/channel.h"
#include "core/api_records.h"
#include "health/warnings.h"
#include "web/node.h"

namespace veltrane::daemon {

class DaemonWebNode : public web::NodeView {
 public:
  DaemonWebNode(controller::ControllerChannel& channel, const health::Warnings& warnings)
      : channel_(channel), warnings_(warnings) {}

  web::StatusView Status() override;
  std::vector<web::PeerView> Peers() override;
  web::WireGuardView WireGuard() override;
  web::NodeCounters Counters() override;
  web::HealthView Health() override;
  void Disconnect() override;
  void Logout() override;

 private:
  controller::ControllerChannel& channel_;
  const health::Warnings& warnings_;
};

// The node's complete status record, for "/api/status" and the client status notifications.
std::shared_ptr<core::ApiStatus> daemonClientStatus();

}  // namespace veltrane::daemon
