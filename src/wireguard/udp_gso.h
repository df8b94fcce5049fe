#pragma once
// The pure arithmetic of UDP segmentation offload, kept apart from the sockets so it can be
// tested by itself.
//
// Send (UDP_SEGMENT): the kernel cuts one message into datagrams of a fixed segment size, the
// last one possibly shorter. PlanGsoRuns groups a send batch into such messages: a run of
// datagrams of equal size, closed by a shorter one, by a longer one (which starts the next run)
// or by a cap on segments and bytes.
//
// Receive (UDP_GRO): the kernel hands over several datagrams of one sender glued together, with
// their segment size in a control message. GroCut finds the datagrams again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::wg {

// Segments the kernel takes in one UDP_SEGMENT message (UDP_MAX_SEGMENTS on older kernels).
inline constexpr size_t kMaxGsoSegments = 64;
// Bytes of UDP payload one message may carry: what fits one IP packet's length field for both
// families (65535 minus the UDP header and the larger, IPv6, header).
inline constexpr size_t kMaxGsoBytes = 65535 - 8 - 40;
// A receive buffer that holds any coalesced UDP_GRO message.
inline constexpr size_t kGroBufferSize = 65536;

struct GsoRun {
  size_t first = 0;    // index of its first datagram in the batch
  size_t count = 0;    // datagrams in the run
  size_t segment = 0;  // size of every datagram but possibly the last
  size_t bytes = 0;    // sum of the datagrams' sizes
};

// Fills runs (cleared first) with the messages that carry datagrams, in order.
void PlanGsoRuns(std::span<const std::span<const uint8_t>> datagrams, std::vector<GsoRun>* runs,
                 size_t max_segments = kMaxGsoSegments, size_t max_bytes = kMaxGsoBytes);

// One received message of `total` bytes cut every `segment` bytes; segment 0 (no UDP_GRO
// control message) means the message is a single datagram.
struct GroCut {
  size_t total = 0;
  size_t segment = 0;

  size_t count() const {
    if (total == 0) return 1;  // an empty datagram is still a datagram
    if (segment == 0 || segment >= total) return 1;
    return (total + segment - 1) / segment;
  }
  size_t offset(size_t k) const { return segment == 0 ? 0 : k * segment; }
  size_t length(size_t k) const {
    if (segment == 0 || segment >= total) return total;
    size_t off = k * segment;
    return total - off < segment ? total - off : segment;
  }
};

}  // namespace veltrane::wg
