#pragma once
// ICMP echo messages (RFC 792) as the prober writes and reads them on its raw socket.
//
// A request carries the prober's identifier, a sequence number and a 56-byte payload that starts
// with an 8-byte token of the probe; a reply counts for a probe only when identifier, sequence,
// token and source address all match it.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace veltrane::health {

inline constexpr std::size_t kIcmpHeaderBytes = 8;
inline constexpr std::size_t kIcmpPayloadBytes = 56;

struct EchoReply {
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::uint64_t token = 0;
  in_addr source{};
};

// The Internet checksum (RFC 1071) of len bytes.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t len);

// An echo request (type 8) with its checksum filled in.
std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t id, std::uint16_t seq,
                                           std::uint64_t token);

// Reads what a raw IPv4 ICMP socket receives (IP header first). Nothing unless it is a whole
// echo reply (type 0, code 0) from an IPv4 source, with a correct checksum and room for a token.
std::optional<EchoReply> ParseEchoReply(const std::uint8_t* packet, std::size_t len);

}  // namespace veltrane::health
