#pragma once
// The node as the loopback web server sees it: the peer table, the client record, WireGuard's
// listings and the controller connection, behind web::NodeView; `explain` also reads the
// kernel's routes and the gateway's rule journal.
#include <memory>

#include "controller/channel.h"
#include "controller/outage_grace.h"
#include "tunnels/saved_state_recorder.h"
#include "core/api_records.h"
#include "hostnet/ufw_journal.h"
#include "web/node.h"

namespace veltrane::daemon {

class DaemonWebNode : public web::NodeView {
 public:
  DaemonWebNode(controller::ControllerChannel& channel, const hostnet::UfwJournal& ufwJournal,
                tunnels::SavedStateRecorder& savedState, const controller::OutageGrace& grace)
      : channel_(channel), ufwJournal_(ufwJournal), savedState_(savedState), grace_(grace) {}

  web::StatusView Status() override;
  std::vector<web::PeerView> Peers() override;
  web::WireGuardView WireGuard() override;
  web::NodeCounters Counters() override;
  web::ExplainRecord Explain(const web::ExplainQuery& query) override;
  void Disconnect() override;
  void Logout() override;

 private:
  controller::ControllerChannel& channel_;
  const hostnet::UfwJournal& ufwJournal_;
  tunnels::SavedStateRecorder& savedState_;
  const controller::OutageGrace& grace_;
};

// The node's complete status record, for "/api/status" and the client status notifications.
std::shared_ptr<core::ApiStatus> daemonClientStatus();

}  // namespace veltrane::daemon
