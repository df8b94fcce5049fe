#include "daemon/control_node.h"

#include <cctype>

#include "logging/logger.h"

namespace veltrane::daemon {
namespace {

class DeviceCaptureStream : public web::CaptureStream {
 public:
  explicit DeviceCaptureStream(packettrace::PacketCapture& capture) : capture_(capture) {}
  ~DeviceCaptureStream() override { capture_.Stop(); }

  std::size_t Peek(std::vector<std::span<const std::uint8_t>>& records, std::size_t max) override {
    return capture_.Peek(records, max);
  }
  void Release(std::size_t n) override { capture_.Release(n); }
  std::uint64_t dropped() const override { return capture_.dropped(); }
  std::size_t snapLength() const override { return capture_.snapLength(); }

 private:
  packettrace::PacketCapture& capture_;
};

// "10.0.0.0/24, 10.1.0.1/32" and the like: every prefix that parses.
std::vector<wg::IpPrefix> Prefixes(const std::string& list) {
  std::vector<wg::IpPrefix> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || std::isspace(static_cast<unsigned char>(list[i])))) ++i;
    std::size_t e = i;
    while (e < list.size() && list[e] != ',' && !std::isspace(static_cast<unsigned char>(list[e]))) ++e;
    if (e > i)
      if (auto p = wg::IpPrefix::Parse(std::string_view(list).substr(i, e - i))) out.push_back(*p);
    i = e;
  }
  return out;
}

}  // namespace

bool CaptureFilterFor(const web::CaptureRequest& request, web::NodeView& node,
                      packettrace::CaptureFilter* filter, std::string* refusal) {
  filter->port = static_cast<int>(request.port);
  if (!request.host.empty()) {
    auto addr = wg::IpAddr::Parse(request.host);
    if (!addr) {
      *refusal = "not an IP address: " + request.host;
      return false;
    }
    filter->host.push_back(wg::IpPrefix{*addr, static_cast<uint8_t>(addr->bits())});
  }
  if (!request.peer.empty()) {
    for (const web::PeerView& p : node.Peers()) {
      if (p.record->Name != request.peer) continue;
      // The nets WireGuard routes to the peer (the peer table holds policy texts), and its
      // tunnel address.
      for (const web::WgPeerRow& w : node.WireGuard().peers)
        if (w.publicKey == p.record->WgKey) filter->peer = Prefixes(w.allowedIPs);
      for (const wg::IpPrefix& v : Prefixes(p.record->VirtualIP)) filter->peer.push_back(v);
      if (filter->peer.empty()) {
        *refusal = "peer " + request.peer + " has no tunnel address yet";
        return false;
      }
      return true;
    }
    *refusal = "no peer named " + request.peer;
    return false;
  }
  return true;
}

std::unique_ptr<web::CaptureStream> DaemonControlNode::StartCapture(
    const web::CaptureRequest& request, std::string* refusal) {
  packettrace::CaptureFilter filter;
  if (!CaptureFilterFor(request, node_, &filter, refusal)) return nullptr;
  const std::size_t snap = request.snaplen > 0 ? static_cast<std::size_t>(request.snaplen)
                                               : packettrace::PacketCapture::kDefaultSnapLength;
  if (!capture_.Start(std::move(filter), snap)) {
    *refusal = "a capture is already running; only one at a time";
    return nullptr;
  }
  return std::make_unique<DeviceCaptureStream>(capture_);
}

std::string DaemonControlNode::DebugBundle(bool anonymize) {
  logging::Infof("Building a debug bundle%s\n", anonymize ? " (anonymized)" : "");
  return BuildDebugBundle(bundle_, anonymize);
}

}  // namespace veltrane::daemon
