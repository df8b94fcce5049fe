#pragma once
// The node as the loopback web server sees it: the peer table, the client record, WireGuard's
// listings and the controller connection, behind web::NodeView; `explain` also reads the
// kernel's routes and the gateway's rule journal.
#include <memory>

#include "controller/channel.h"
#include "controller/outage_grace.h"
#include "tunnels/module.h"
#include "tunnels/saved_state_recorder.h"
#include "tunnels/wg_config.h"
#include "core/api_records.h"
#include "hostnet/ufw_journal.h"
#include "health/warnings.h"
#include "web/node.h"

namespace veltrane::daemon {

class DaemonWebNode : public web::NodeView {
 public:
  DaemonWebNode(controller::ControllerChannel& channel, const core::ClientData& clientData,
                tunnels::Tunnels& tunnels, tunnels::WireGuard& wg, const hostnet::UfwJournal& ufwJournal,
                tunnels::SavedStateRecorder& savedState, const controller::OutageGrace& grace,
                const health::Warnings& warnings)
      : channel_(channel),
        clientData_(clientData),
        tunnels_(tunnels),
        wg_(wg),
        ufwJournal_(ufwJournal),
        savedState_(savedState),
        grace_(grace),
        warnings_(warnings) {}

  web::StatusView Status() override;
  std::vector<web::PeerView> Peers() override;
  web::WireGuardView WireGuard() override;
  web::NodeCounters Counters() override;
  web::ExplainRecord Explain(const web::ExplainQuery& query) override;
  web::HealthView Health() override;
  void Disconnect() override;
  void Logout() override;

 private:
  controller::ControllerChannel& channel_;
  const core::ClientData& clientData_;
  tunnels::Tunnels& tunnels_;
  tunnels::WireGuard& wg_;
  const hostnet::UfwJournal& ufwJournal_;
  tunnels::SavedStateRecorder& savedState_;
  const controller::OutageGrace& grace_;
  const health::Warnings& warnings_;
};

// The node's complete status record, for "/api/status" and the client status notifications.
std::shared_ptr<core::ApiStatus> daemonClientStatus(const tunnels::WireGuard& wg,
                                                    const core::ClientData& clientData);

}  // namespace veltrane::daemon
