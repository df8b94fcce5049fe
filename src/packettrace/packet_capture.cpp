#include "packettrace/packet_capture.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "packettrace/pcap_format.h"
#include "wireguard/ip_header.h"

namespace veltrane::packettrace {
namespace {

constexpr uint8_t kTcp = 6, kUdp = 17, kSctp = 132;

// What the filter looks at in one packet.
struct Summary {
  wg::IpAddr src, dst;
  int sport = -1, dport = -1;  // -1: no transport ports (other protocol, later fragment)
};

bool Summarise(std::span<const uint8_t> p, Summary* s) {
  if (p.empty()) return false;
  const uint8_t* d = p.data();
  size_t ports_at = 0;
  uint8_t proto = 0;
  if ((d[0] >> 4) == 4) {
    if (p.size() < 20) return false;
    size_t ihl = (d[0] & 0x0f) * 4u;
    if (ihl < 20 || ihl > p.size()) return false;
    s->src = wg::IpAddr::V4(d[12], d[13], d[14], d[15]);
    s->dst = wg::IpAddr::V4(d[16], d[17], d[18], d[19]);
    bool first_fragment = ((d[6] & 0x1f) | d[7]) == 0;
    proto = d[9];
    if (first_fragment) ports_at = ihl;
  } else if ((d[0] >> 4) == 6) {
    if (p.size() < 40) return false;
    s->src.family = s->dst.family = 6;
    std::memcpy(s->src.bytes.data(), d + 8, 16);
    std::memcpy(s->dst.bytes.data(), d + 24, 16);
    proto = d[6];  // extension headers are not followed: such packets carry no ports here
    ports_at = 40;
  } else {
    return false;
  }
  if (ports_at && (proto == kTcp || proto == kUdp || proto == kSctp) &&
      ports_at + 4 <= p.size()) {
    s->sport = (d[ports_at] << 8) | d[ports_at + 1];
    s->dport = (d[ports_at + 2] << 8) | d[ports_at + 3];
  }
  return true;
}

bool EitherInside(const std::vector<wg::IpPrefix>& nets, const Summary& s) {
  for (const wg::IpPrefix& n : nets)
    if (n.Contains(s.src) || n.Contains(s.dst)) return true;
  return false;
}

}  // namespace

bool CaptureFilter::Matches(std::span<const uint8_t> packet) const {
  bool any_part = !host.empty() || !peer.empty() || port >= 0;
  Summary s;
  if (!Summarise(packet, &s)) return !any_part;
  if (!host.empty() && !EitherInside(host, s)) return false;
  if (!peer.empty() && !EitherInside(peer, s)) return false;
  if (port >= 0 && s.sport != port && s.dport != port) return false;
  return true;
}

PacketCapture::PacketCapture(size_t slots) : wg::TraceHook(gate_, 1), capacity_(slots) {}

bool PacketCapture::Start(CaptureFilter filter) {
  std::lock_guard dl(drain_mu_);
  std::lock_guard l(mu_);
  if (filter_) return false;
  if (slots_.empty()) slots_.resize(capacity_);
  filter_ = std::move(filter);
  head_ = tail_ = 0;
  dropped_.store(0);
  gate_.store(1);
  return true;
}

void PacketCapture::Stop() {
  gate_.store(0);
  std::lock_guard dl(drain_mu_);
  std::lock_guard l(mu_);
  filter_.reset();
  head_ = tail_ = 0;
  // The ring is only worth its megabytes while a capture runs.
  slots_.clear();
  slots_.shrink_to_fit();
}

void PacketCapture::OnPacket(wg::TraceEvent event, std::span<const uint8_t> packet,
                             const wg::Endpoint*) {
  if (event != wg::TraceEvent::kReadFromTun && event != wg::TraceEvent::kRecvDecrypted) return;
  // A decrypted packet still carries its padding; the IP header tells the real length.
  wg::IpAddr src;
  size_t ip_len = 0;
  if (event == wg::TraceEvent::kRecvDecrypted &&
      wg::PacketSourceAndLength(packet.data(), packet.size(), &src, &ip_len))
    packet = packet.first(ip_len);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::lock_guard l(mu_);
  if (!filter_ || !filter_->Matches(packet)) return;
  if (head_ - tail_ >= capacity_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Slot& s = slots_[head_ % capacity_];
  s.sec = now.tv_sec;
  s.usec = now.tv_nsec / 1000;
  s.wire = static_cast<uint32_t>(packet.size());
  s.kept = static_cast<uint32_t>(std::min(packet.size(), kSnapLength));
  std::memcpy(s.data, packet.data(), s.kept);
  ++head_;
}

size_t PacketCapture::Drain(std::string& out, size_t max) {
  std::lock_guard dl(drain_mu_);
  uint64_t from, to;
  {
    std::lock_guard l(mu_);
    from = tail_;
    to = std::min<uint64_t>(head_, tail_ + max);
  }
  // The slots between from and to stay the reader's until tail_ moves: the data path never
  // writes them meanwhile, so they are copied without holding mu_.
  for (uint64_t i = from; i < to; ++i) {
    const Slot& s = slots_[i % capacity_];
    AppendPcapRecord(out, s.sec, s.usec, s.data, s.kept, s.wire);
  }
  std::lock_guard l(mu_);
  tail_ = to;
  return static_cast<size_t>(to - from);
}

}  // namespace veltrane::packettrace
