#pragma once
// The little the data plane reads of plaintext IP packets: the destination (to pick a peer)
// and, after decryption, the real length (to strip padding) and the source (to check it
// against the peer's allowed IPs).
#include <cstddef>
#include <cstdint>

#include "wireguard/netaddr.h"

namespace veltrane::wg {

// The destination of an IPv4 or IPv6 packet; false if the packet is neither or too short.
bool PacketDestination(const uint8_t* pkt, size_t len, IpAddr* dst);

// The length an IPv4/IPv6 header declares (within len) and the source address; false if the
// packet is no IP packet or declares more than len bytes.
bool PacketSourceAndLength(const uint8_t* pkt, size_t len, IpAddr* src, size_t* ip_len);

// Whether an IPv4 or IPv6 packet carries UDP directly behind its fixed header (IPv6 extension
// headers are not followed).
bool IsUdpPacket(const uint8_t* pkt, size_t len);

}  // namespace veltrane::wg
