#pragma once
// Wire layout of the four message types: field offsets and little-endian accessors. Messages
// are handled as byte spans; nothing is cast to a packed struct.
#include <cstdint>
#include <cstring>
#include <span>

#include "wireguard/constants.h"

namespace veltrane::wg {

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The type word is the type byte followed by three zero bytes.
inline uint32_t MessageTypeOf(std::span<const uint8_t> msg) {
  return msg.size() < 4 ? 0 : LoadLe32(msg.data());
}

namespace initiation {
constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                 kMac2 = 132;
constexpr size_t kStaticSealed = 32 + 16, kTimestampSealed = 12 + 16;
}  // namespace initiation

namespace response {
constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}  // namespace response

namespace cookie_reply {
constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
constexpr size_t kCookieSealed = 16 + 16;
}  // namespace cookie_reply

namespace transport {
constexpr size_t kReceiver = 4, kCounter = 8, kPayload = 16;
}  // namespace transport

// Offsets of the two MACs at the end of a handshake message of the given size.
constexpr size_t Mac1Offset(size_t size) { return size - 32; }
constexpr size_t Mac2Offset(size_t size) { return size - 16; }

}  // namespace veltrane::wg
