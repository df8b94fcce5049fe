#pragma once
// What the root-only control socket serves, over the node: the packet capture on the embedded
// device (filtered by the peer table's names) and the debug bundle.
#include <functional>
#include <memory>
#include <string>

#include "daemon/debug_bundle.h"
#include "packettrace/packet_capture.h"
#include "web/control_node.h"
#include "web/node.h"

namespace veltrane::daemon {

// The filter for a capture request: peer names resolve to their allowed IPs in the peer table.
// False with the operator's line in *refusal for an unknown peer or an address that is none.
bool CaptureFilterFor(const web::CaptureRequest& request, web::NodeView& node,
                      packettrace::CaptureFilter* filter, std::string* refusal);

class DaemonControlNode : public web::ControlNode {
 public:
  DaemonControlNode(web::NodeView& node, packettrace::PacketCapture& capture, BundleSources bundle)
      : node_(node), capture_(capture), bundle_(std::move(bundle)) {}

  std::unique_ptr<web::CaptureStream> StartCapture(const web::CaptureRequest& request,
                                                   std::string* refusal) override;
  std::string DebugBundle(bool anonymize) override;

 private:
  web::NodeView& node_;
  packettrace::PacketCapture& capture_;
  const BundleSources bundle_;
};

}  // namespace veltrane::daemon
