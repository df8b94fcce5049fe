#pragma once
// Seams where a packet trace can watch the data path. The device calls the hook only when one
// is installed, so an absent trace costs one pointer test per packet and nothing else.
#include <cstdint>
#include <span>

#include "wireguard/netaddr.h"

namespace veltrane::wg {

enum class TraceEvent : int {
  kSendInitiation = 1,
  kRecvInitiation = 2,
  kSendResponse = 3,
  kRecvResponse = 4,
  kRecvCookieReply = 7,
  kReadFromTun = 10,
  kSendTransport = 20,
  kRecvTransport = 21,
  kRecvDecrypted = 22,
};

class TraceHook {
 public:
  virtual ~TraceHook() = default;
  // Called from any data-path thread at once; endpoint is null where there is none.
  virtual void OnPacket(TraceEvent event, std::span<const uint8_t> packet,
                        const Endpoint* endpoint) = 0;
};

}  // namespace veltrane::wg
