#pragma once
// What the root-only control socket serves, implemented by the composition root: the packet
// capture and the debug bundle.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::web {

struct CaptureRequest {
  std::int64_t count = 0;    // packets; 0: no limit
  std::int64_t seconds = 0;  // 0: no limit
  std::string peer;          // a peer name of the peer table; "" any
  std::string host;          // an IPv4 or IPv6 address; "" any
  std::int64_t port = -1;    // -1 any
  std::int64_t snaplen = 0;  // bytes kept of each packet; 0: the daemon's default
};

// One running capture; destroying it ends the capture.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Appends the next captured packets (at most max) to records as whole pcap records, where
  // they lie: the session sends them from there. They stay valid until Release(n) hands the
  // first n back. How many it appended.
  virtual std::size_t Peek(std::vector<std::span<const std::uint8_t>>& records,
                           std::size_t max) = 0;
  virtual void Release(std::size_t n) = 0;
  virtual std::uint64_t dropped() const = 0;
  virtual std::size_t snapLength() const = 0;
};

class ControlNode {
 public:
  virtual ~ControlNode() = default;
  // The started capture, or null with the line that tells the operator why not (one runs
  // already, an unknown peer, an address that is none).
  virtual std::unique_ptr<CaptureStream> StartCapture(const CaptureRequest& request,
                                                      std::string* refusal) = 0;
  // The debug bundle as the bytes of a .tar.gz.
  virtual std::string DebugBundle(bool anonymize) = 0;
};

}  // namespace veltrane::web
