#include "packettrace/packet_decode.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace veltrane::packettrace {
namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoGre = 47;

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherArp = 0x0806;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kEtherBridging = 0x6558;  // GRE carrying whole Ethernet frames

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kGreMinPacket = 18;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kArpIpv4Size = 28;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string Ipv4Text(const uint8_t* a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return buf;
}

std::string Hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

std::string IPPacketStrAt(std::span<const uint8_t> packet, int gre_depth);

// The text of a GRE packet's payload, following the encapsulated packet.
std::string GreStr(std::span<const uint8_t> gre, int gre_depth) {
  if (gre.size() < kGreMinPacket) return "GRE pkt too small";
  size_t header = 4;
  for (uint8_t bit : {0x80, 0x20, 0x10})
    if (gre[0] & bit) header += 4;
  uint16_t proto = Be16(&gre[2]);
  std::span<const uint8_t> inner = gre.subspan(header);  // header <= 16 < kGreMinPacket
  std::string tag;
  if (proto == kEtherBridging) {
    if (inner.size() < kEthernetHeader) return "GRETAP L2 pkt too small";
    proto = Be16(&inner[12]);
    tag = "GRETAP " + HexPrefix(inner.first(6)) + " " + HexPrefix(inner.subspan(6, 6)) + " " +
          Hex16(proto);
    inner = inner.subspan(kEthernetHeader);
  } else {
    tag = "GRETUN";
  }
  switch (proto) {
    case kEtherIpv4: return tag + " IPv4 " + IPPacketStrAt(inner, gre_depth + 1);
    case kEtherIpv6: return tag + " IPv6 " + IPPacketStrAt(inner, gre_depth + 1);
    case kEtherArp: return tag + " " + ArpPacketStr(inner);
    default: return tag + " " + Hex16(proto) + " " + HexPrefix(inner);
  }
}

std::string ProtocolStr(uint8_t proto, std::span<const uint8_t> payload, int gre_depth) {
  switch (proto) {
    case kProtoIcmp:
      if (payload.size() < 8) return "pkt too small";
      return "ICMP " + icmpType(payload[0]) + " " + std::to_string(Be16(&payload[6]));
    case kProtoTcp:
    case kProtoUdp:
      if (payload.size() < 8) return "pkt too small";
      return std::string(proto == kProtoTcp ? "TCP " : "UDP ") + std::to_string(Be16(&payload[0])) +
             " -> " + std::to_string(Be16(&payload[2]));
    case kProtoGre:
      return GreStr(payload, gre_depth);
    default:
      return "PROTO " + std::to_string(proto);
  }
}

std::string IPPacketStrAt(std::span<const uint8_t> packet, int gre_depth) {
  if (packet.size() < kIpv4MinHeader) return "";
  // Each level of GRE costs a few hundred bytes of stack and text; a crafted packet could
  // otherwise nest them as deep as its length allows.
  if (gre_depth > kMaxGreDepth) return "nested too deep";
  const int version = packet[0] >> 4;
  if (version == 6) return "IPv6...";
  if (version != 4)
    return "Non-IP PKT " + std::to_string(packet.size()) + " bytes " + HexPrefix(packet);
  const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (header < kIpv4MinHeader || packet.size() < header) return "pkt too small";

  const uint16_t frag = Be16(&packet[6]);
  const bool dont_fragment = frag & 0x4000, more_fragments = frag & 0x2000;
  const unsigned offset = frag & 0x1fff;
  std::string flags;
  if (dont_fragment) flags += "DF ";
  if (more_fragments) flags += "MF ";
  if (more_fragments || offset != 0) flags += "Frag Off " + std::to_string(offset * 8) + " bytes";

  return "IPv4 " + std::to_string(Be16(&packet[2])) + " bytes " + flags + " " +
         Ipv4Text(&packet[12]) + " -> " + Ipv4Text(&packet[16]) + " " +
         ProtocolStr(packet[9], packet.subspan(header), gre_depth);
}

}  // namespace

std::string HexPrefix(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bytes = bytes.first(std::min(bytes.size(), kMaxHexBytes));
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string icmpType(uint8_t type) {
  static constexpr std::array<std::string_view, 20> kNames = {
      "Ping Reply",    "",              "",           "DST_UNREACH",     "SRC_QUENCH",
      "REDIRECT",      "",              "",           "Ping Request",    "ROUTER_ADVERT",
      "ROUTER_SEL",    "TIME_EXCEEDED", "PARAM_PROBLEM", "TIMESTAMP",   "TIMESTAMP_REPLY",
      "INFO_REQ",      "INFO_REPLY",    "ADDR_MASK_REQ", "ADDR_MASK_REPLY", "TRACEROUTE"};
  if (type < kNames.size() && !kNames[type].empty()) return std::string(kNames[type]);
  return "Unknown ICMP Type " + std::to_string(type);
}

std::string IPPacketStr(std::span<const uint8_t> packet) { return IPPacketStrAt(packet, 0); }

std::string ArpPacketStr(std::span<const uint8_t> packet) {
  if (packet.size() < kArpIpv4Size) return "ARP " + HexPrefix(packet);
  const uint16_t op = Be16(&packet[6]);
  std::string op_text = op == 1 ? "Request" : op == 2 ? "Reply" : "OP=" + std::to_string(op);
  return "ARP " + op_text + " Sender=" + Ipv4Text(&packet[14]) + " Target=" + Ipv4Text(&packet[24]);
}

}  // namespace veltrane::packettrace
