#pragma once
// Seams where a packet trace can watch the data path. A hook comes with a gate, a level that
// its owner changes at run time, and the threshold at which it wants packets: the device reads
// the gate before each call, so an installed but quiet trace costs one load and a branch per
// packet, and an absent one the same.
#include <atomic>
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
  // Without a gate the hook sees every packet.
  TraceHook() = default;
  // The gate must outlive the hook.
  TraceHook(const std::atomic<int>& gate, int threshold) : gate_(&gate), threshold_(threshold) {}
  virtual ~TraceHook() = default;

  // Called from any data-path thread at once, only while the gate is open; endpoint is null
  // where there is none.
  virtual void OnPacket(TraceEvent event, std::span<const uint8_t> packet,
                        const Endpoint* endpoint) = 0;

  const std::atomic<int>& gate() const { return *gate_; }
  int threshold() const { return threshold_; }

 private:
  static inline const std::atomic<int> kAlwaysOpen{0};
  const std::atomic<int>* gate_ = &kAlwaysOpen;
  int threshold_ = 0;
};

}  // namespace veltrane::wg
