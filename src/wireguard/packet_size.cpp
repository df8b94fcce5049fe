// The size rules of inner packets: the largest packet the device carries (following the
// interface's MTU), MSS clamping of SYNs crossing the tunnel, the ICMP answer to a packet too big
// for its peer's path, and the count and log of packets dropped for their size and of datagrams
// the system refused to send.
#include <algorithm>
#include <cerrno>

#include "wireguard/device.h"
#include "wireguard/mss_clamp.h"

namespace veltrane::wg {
namespace {
// At most one log line about refused sends in this long.
constexpr Nanos kSendTooBigLogInterval = std::chrono::seconds(10);
constexpr Nanos kTooBigLogInterval = std::chrono::seconds(10);
constexpr Nanos kPathMtuRefresh = std::chrono::seconds(1);
// Below this an inner packet is never refused: the smallest MTU of IPv4 (RFC 791).
constexpr int kMinInnerMtu = 576;
}  // namespace

void Device::FollowMtu(size_t at_least) {
  std::lock_guard lock(carry_mu_);
  const int mtu = tun_->Mtu();
  const bool mtu_changed = mtu != seen_mtu_.load(std::memory_order_relaxed);
  const size_t before = carried_.load(std::memory_order_relaxed);
  if (options_.max_plaintext || (!mtu_changed && at_least <= before)) {
    seen_mtu_.store(mtu, std::memory_order_relaxed);
    return;
  }
  // A new MTU sets the size afresh (down too); a packet the TUN had to keep back only grows it.
  size_t want = mtu_changed ? CarriedForMtu(mtu) : before;
  want = std::min(std::max(want, at_least), kMaxIpPacket);
  seen_mtu_.store(mtu, std::memory_order_relaxed);
  if (want == before) return;
  pool_.Resize(BufferSizeFor(want));
  carried_.store(want, std::memory_order_relaxed);
  Log(LogLevel::kInfo, "Interface MTU " + std::to_string(mtu) + ": packets of up to " +
                           std::to_string(want) + " bytes carried");
}

void Device::NoteDroppedTooBig(size_t size) {
  counters_.dropped_too_big++;
  too_big_unreported_.fetch_add(1, std::memory_order_relaxed);
  size_t largest = too_big_largest_.load(std::memory_order_relaxed);
  while (size > largest && !too_big_largest_.compare_exchange_weak(largest, size)) {
  }
  const int64_t now = clock_.Now().count();
  int64_t last = too_big_logged_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kTooBigLogInterval.count()) return;
  if (!too_big_logged_.compare_exchange_strong(last, std::max<int64_t>(now, 1))) return;
  Log(LogLevel::kError, "Dropped " + std::to_string(too_big_unreported_.exchange(0)) +
                            " packet(s) too big for the device (the largest " +
                            std::to_string(too_big_largest_.exchange(0)) + " bytes; it carries " +
                            std::to_string(carried_.load()) + ", interface MTU " +
                            std::to_string(tun_->Mtu()) + ")");
}

std::pair<uint16_t, uint16_t> Device::MssLimits(const Peer& peer) const {
  // The TUN's MTU, but never beyond what the device's buffers carry.
  int mtu = std::min<int>(tun_->Mtu(), static_cast<int>(carried_.load(std::memory_order_relaxed)));
  const int inner = peer.inner_mtu.load(std::memory_order_relaxed);
  if (inner > 0) mtu = std::min(mtu, inner);
  return {MssForMtu(mtu, false), MssForMtu(mtu, true)};
}

bool Device::AnswerTooBig(const uint8_t* pkt, size_t len, int inner_mtu) {
  // The answer goes out through the TUN with the same headroom as every packet written to it.
  thread_local uint8_t buf[kTransportHeaderSize + kTooBigMaxSize];
  const size_t n = WriteTooBig(pkt, len, inner_mtu, std::span(buf + kTransportHeaderSize, kTooBigMaxSize));
  if (n == 0) return false;  // no DF (or nothing may be answered): it goes, fragmented outside
  counters_.dropped_too_big++;
  if (too_big_limiter_.Allow(pkt, len, clock_.Now())) {
    std::span<uint8_t> one[] = {std::span(buf, kTransportHeaderSize + n)};
    (void)tun_->Write(one, kTransportHeaderSize);
  }
  return true;
}

void Device::NoteSendTooBig(const Status& st) {
  counters_.send_too_big++;
  const int64_t now = clock_.Now().count();
  int64_t last = send_too_big_logged_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kSendTooBigLogInterval.count()) return;
  if (send_too_big_logged_.compare_exchange_strong(last, std::max<int64_t>(now, 1)))
    Log(LogLevel::kError, st.message + " (" + std::to_string(counters_.send_too_big.load()) +
                              " such sends so far)");
}

void Device::RefreshPathMtu(Peer& peer, const Endpoint& ep) {
  const int64_t now = clock_.Now().count();
  int64_t last = peer.path_mtu_checked.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kPathMtuRefresh.count()) return;
  if (!peer.path_mtu_checked.compare_exchange_strong(last, std::max<int64_t>(now, 1))) return;
  const size_t probe = peer.largest_sent.exchange(0, std::memory_order_relaxed);
  const int path = bind_->PathMtu(ep, probe);
  if (path <= 0) return;
  // What an inner packet may be so that its datagram fits the path whole; stored first, so a
  // reader who sees the path MTU also sees the limit it implies.
  const int outer = (ep.addr.family == 4 ? 20 : 40) + 8 + static_cast<int>(kTransportOverhead);
  const int inner = path - outer;
  const int tun_mtu =
      std::min<int>(tun_->Mtu(), static_cast<int>(carried_.load(std::memory_order_relaxed)));
  // A path as wide as our own link teaches nothing about the hops beyond: a tunnel MTU above it
  // (jumbo packets over a 1500-byte underlay) is the operator's choice, and its datagrams are
  // fragmented here. Only a narrower hop further on limits inner packets.
  const int link = bind_->LinkMtu(ep);
  const bool narrower = link <= 0 || path < link;
  peer.inner_mtu.store(narrower && inner < tun_mtu ? std::max(inner, kMinInnerMtu) : 0);
  peer.path_mtu.store(path);
}

}  // namespace veltrane::wg
