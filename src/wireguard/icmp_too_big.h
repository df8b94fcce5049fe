#pragma once
// The answer to an inner packet too big for its peer's path: an ICMP Fragmentation Needed
// (IPv4, type 3 code 4, RFC 1191) or Packet Too Big (IPv6, type 2, RFC 8201) written back into
// the TUN toward the packet's sender, as a router on the path would send it, so the sender
// lowers its packet size instead of losing packets to the path.
//
// Nothing is sent about: an IPv4 packet without DF (it may be fragmented instead), an ICMP
// error (RFC 1122 3.2.2, RFC 4443 2.4 (e)), a packet from an unspecified, multicast or
// broadcast source, or a truncated or malformed header; an IPv6 packet of 1280 bytes or less
// (no sender may go below that); an IPv6 packet whose first next
// header is an extension header is not answered either, since an ICMPv6 error may sit behind it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/constants.h"

namespace veltrane::wg {

// The longest message WriteTooBig writes: the IPv6 minimum MTU (RFC 4443 2.4 (c)).
inline constexpr size_t kTooBigMaxSize = 1280;

// Writes the message about pkt into out (at least kTooBigMaxSize bytes, not overlapping pkt)
// with mtu as the usable size, from pkt's destination to pkt's source. Returns its length, or 0
// when no message may be sent about this packet.
size_t WriteTooBig(const uint8_t* pkt, size_t len, int mtu, std::span<uint8_t> out);

// The per-source rate limit of those messages: at most one per source address per interval.
// Sources share slots by hash; a collision only makes the limit stricter. Lock-free.
class TooBigLimiter {
 public:
  static constexpr Nanos kInterval = std::chrono::milliseconds(100);
  static constexpr size_t kSlots = 256;

  // Whether a message to the source of pkt (an IPv4 or IPv6 packet) may go now.
  bool Allow(const uint8_t* pkt, size_t len, Nanos now);

 private:
  std::atomic<int64_t> last_[kSlots] = {};
};

}  // namespace veltrane::wg
