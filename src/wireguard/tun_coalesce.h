#pragma once
// The write side of the TUN offloads: the packets of one write batch grouped into as few TUN
// writes as possible. A group is either one packet written as it is (behind a zero virtio
// header) or a run of TCP segments (or, with USO, UDP datagrams) of one flow merged into one
// super-packet: the head packet's headers, rewritten to describe the whole run, followed by the
// payloads of the others, behind a virtio header that lets the kernel treat it as one GSO
// packet with a partial checksum.
//
// A run holds consecutive segments of one flow with equal payload sizes (the last may be
// shorter), the same ACK, window, options and flags (PSH or FIN only on the last), the same IP
// TOS/TTL (IPv6: traffic class, flow label, hop limit), IPv4 without options or fragments, each
// with a valid checksum, and 64 KiB at most (UDP: kMaxUdpSegments datagrams). Order within a
// flow is kept: groups are written in the order of their first packets, and a packet of a flow
// that cannot join the flow's open run closes it, so nothing later joins a run written before it.
//
// No system calls here besides the one handed in, so the logic is testable with byte buffers.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "wireguard/virtio_net_hdr.h"

namespace veltrane::wg {

struct CoalesceCaps {
  bool tcp = false;  // the kernel takes TCP super-packets (GSO_TCPV4/6)
  bool udp = false;  // and UDP ones (GSO_UDP_L4)
};

class Coalescer {
 public:
  static constexpr size_t kMaxSuperPacket = 65535;
  // Datagrams in one UDP super-packet: the kernel's UDP_MAX_SEGMENTS, 64 up to Linux 6.12
  // (later kernels take 128).
  static constexpr size_t kMaxUdpSegments = 64;

  struct Group {
    size_t head = 0;   // index of the first packet in the batch
    size_t last = 0;   // index of the last one
    size_t count = 1;  // packets in the group
    size_t hlen = 0;   // header bytes of each member; the members after the head give only
                       // their payload (bytes from hlen on)
    size_t total = 0;  // bytes of the packet written (the super-packet when count > 1)
    VirtioNetHdr vnet;   // zero for a single packet
    uint8_t saved[100];  // the head's headers as they came, to undo the rewrite
    // While the run is open, what the next member must match.
    bool open = false;
    bool udp = false;
    size_t gso = 0;  // payload bytes of every member but the last
    uint32_t next_seq = 0;
  };

  // Plans the writes of packets bufs[i][offset..]. Rewrites the headers of the head packet of
  // each super-packet (undone by Undo); leaves every other byte as it is.
  void Plan(std::span<std::span<uint8_t>> bufs, size_t offset, CoalesceCaps caps);

  std::span<const Group> groups() const { return groups_; }
  // The member after packet i of its group, or SIZE_MAX after the last.
  size_t NextMember(size_t i) const { return next_[i]; }
  // Restores the head packet of a super-packet to the first packet as it came.
  static void Undo(const Group& g, std::span<std::span<uint8_t>> bufs, size_t offset);

 private:
  void Finish(Group& g);

  std::vector<Group> groups_;
  std::vector<size_t> open_;  // indexes into groups_ of the open runs
  std::vector<size_t> next_;  // per packet: the next member of its group
};

// Writes what Coalescer::Plan planned, group by group, through write_iov (the bytes of one TUN
// write as an iovec list, the virtio header first; returns 0 or an errno value).
// The header goes into the offset headroom when it fits there. A super-packet the kernel refuses
// with EINVAL or EIO is undone and its packets written one by one; if the first of those goes
// through, the kernel does not take that kind of super-packet and *tcp_refused or *udp_refused
// is set. Returns the first errno, or 0.
int WriteGroups(const Coalescer& c, std::span<std::span<uint8_t>> bufs, size_t offset,
                const std::function<int(std::span<const iovec>)>& write_iov, bool* tcp_refused,
                bool* udp_refused);

}  // namespace veltrane::wg
