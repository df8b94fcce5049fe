#include "health/icmp_echo.h"

#include <cstring>

namespace veltrane::health {

namespace {
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
}  // namespace

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<std::uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t id, std::uint16_t seq,
                                           std::uint64_t token) {
  std::vector<std::uint8_t> p(kIcmpHeaderBytes + kIcmpPayloadBytes, 0);
  p[0] = kEchoRequest;
  p[4] = static_cast<std::uint8_t>(id >> 8);
  p[5] = static_cast<std::uint8_t>(id);
  p[6] = static_cast<std::uint8_t>(seq >> 8);
  p[7] = static_cast<std::uint8_t>(seq);
  std::memcpy(p.data() + kIcmpHeaderBytes, &token, sizeof token);
  const std::uint16_t sum = InternetChecksum(p.data(), p.size());
  p[2] = static_cast<std::uint8_t>(sum >> 8);
  p[3] = static_cast<std::uint8_t>(sum);
  return p;
}

std::optional<EchoReply> ParseEchoReply(const std::uint8_t* packet, std::size_t len) {
  if (len < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl + kIcmpHeaderBytes + sizeof(std::uint64_t)) return std::nullopt;
  const std::uint8_t* icmp = packet + ihl;
  const std::size_t icmp_len = len - ihl;
  if (icmp[0] != kEchoReply || icmp[1] != 0) return std::nullopt;
  if (InternetChecksum(icmp, icmp_len) != 0) return std::nullopt;
  EchoReply r;
  std::memcpy(&r.source, packet + 12, sizeof r.source);
  r.id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
  r.seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
  std::memcpy(&r.token, icmp + kIcmpHeaderBytes, sizeof r.token);
  return r;
}

}  // namespace veltrane::health
