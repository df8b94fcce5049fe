#pragma once
// The read side of the TUN offloads: one packet as read from a TUN with a virtio header, handed
// out as the plain IP packets it stands for. A TCP (TSO) or UDP (USO) super-packet of up to
// 64 KiB becomes segments of gso_size bytes of payload, each with its own IP length, IPv4
// identification and header checksum, TCP sequence number and flags, and a full transport
// checksum; a single packet whose checksum the kernel left partial gets it completed.
//
// No system calls here: the TUN reads, this cuts, so the logic is testable with byte buffers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/virtio_net_hdr.h"

namespace veltrane::wg {

class Segmenter {
 public:
  // Takes one packet (the bytes after the virtio header). The bytes must stay as they are until
  // Done(); they are only read. Returns false, with nothing to hand out, if the packet does not
  // match its header (unknown GSO type, wrong IP version or protocol, headers past its end).
  bool Start(const VirtioNetHdr& hdr, const uint8_t* pkt, size_t len);

  bool Done() const { return next_ >= count_; }
  size_t Remaining() const { return count_ - next_; }

  // The length of the next packet. Call only while !Done().
  size_t NextSize() const;
  // Writes the next packet into out and returns its length; returns 0 and skips that packet
  // when out is too small for it. Call only while !Done().
  size_t Next(std::span<uint8_t> out);

 private:
  enum class Kind { kPlain, kTcp, kUdp };
  size_t NextPlain(std::span<uint8_t> out);

  const uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
  Kind kind_ = Kind::kPlain;
  bool v6_ = false;
  size_t l4_ = 0;    // offset of the transport header
  size_t hlen_ = 0;  // IP + transport header bytes, copied in front of every segment
  size_t gso_ = 0;   // payload bytes per segment
  bool csum_ = false;  // plain packet: complete the partial checksum at csum_at_
  size_t csum_at_ = 0;
  size_t count_ = 0, next_ = 0;
};

}  // namespace veltrane::wg
