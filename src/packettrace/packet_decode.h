#pragma once
// Short one-line decodings of plaintext packets for the packet trace: IPv4 with its ICMP, TCP,
// UDP and GRE payloads (GRE tunnels and GRETAP bridges decoded into their inner packets) and ARP.
//
// The decoders read only the bytes they are given: header fields such as the IPv4 total length
// are printed, never used to index. Hex dumps show at most kMaxHexBytes bytes, and nested GRE is
// followed at most kMaxGreDepth levels deep.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace veltrane::packettrace {

inline constexpr size_t kMaxHexBytes = 32;
inline constexpr int kMaxGreDepth = 8;

// The name of an ICMP type ("Ping Request"), or "Unknown ICMP Type N".
std::string icmpType(uint8_t type);

// "IPv4 84 bytes DF  10.0.0.1 -> 10.0.0.2 ICMP Ping Request 1"; "" below 20 bytes.
std::string IPPacketStr(std::span<const uint8_t> packet);
// "ARP Request Sender=10.0.0.1 Target=10.0.0.2"; a short packet as "ARP <hex>".
std::string ArpPacketStr(std::span<const uint8_t> packet);

// Lower-case hex of at most kMaxHexBytes bytes, no separators.
std::string HexPrefix(std::span<const uint8_t> bytes);

}  // namespace veltrane::packettrace
