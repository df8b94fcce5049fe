#include "packettrace/packet_capture.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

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
  if (host.empty() && peer.empty() && port < 0) return true;  // everything, unread
  Summary s;
  if (!Summarise(packet, &s)) return false;
  if (!host.empty() && !EitherInside(host, s)) return false;
  if (!peer.empty() && !EitherInside(peer, s)) return false;
  if (port >= 0 && s.sport != port && s.dport != port) return false;
  return true;
}

PacketCapture::PacketCapture(size_t slots) : wg::TraceHook(gate_, 1), capacity_(slots) {}

PacketCapture::~PacketCapture() { Stop(); }

void PacketCapture::Lock() {
  while (busy_.exchange(true, std::memory_order_acquire)) {
    // The holder may have been preempted: let it run rather than burn its core.
    for (int spins = 0; busy_.load(std::memory_order_relaxed); ++spins)
      if (spins > 64) std::this_thread::yield();
  }
}

bool PacketCapture::Start(CaptureFilter filter, size_t snap) {
  std::lock_guard cl(control_mu_);
  if (slots_) return false;
  slots_ = std::make_unique<Slot[]>(capacity_);
  Lock();
  filter_ = std::move(filter);
  snap_.store(std::clamp<size_t>(snap, 1, kMaxSnapLength), std::memory_order_relaxed);
  tail_.store(head_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  peeked_ = tail_.load(std::memory_order_relaxed);
  Unlock();
  dropped_.store(0);
  gate_.store(1);
  return true;
}

void PacketCapture::Stop() {
  gate_.store(0);
  std::lock_guard cl(control_mu_);
  if (!slots_) return;
  Lock();
  filter_.reset();  // from here on no packet takes a position
  const uint64_t head = head_.load(std::memory_order_relaxed);
  Unlock();
  // Positions already taken are being written outside the lock: wait for each before the ring
  // goes away. Each is one copy of at most a snap length.
  for (uint64_t i = tail_.load(std::memory_order_relaxed); i < head; ++i)
    while (slots_[i % capacity_].filled.load(std::memory_order_acquire) != i + 1)
      std::this_thread::yield();
  tail_.store(head, std::memory_order_relaxed);
  peeked_ = head;
  // The ring is only worth its megabytes while a capture runs.
  slots_.reset();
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
  Lock();
  if (!filter_ || !filter_->Matches(packet)) {
    Unlock();
    return;
  }
  const uint64_t at = head_.load(std::memory_order_relaxed);
  if (at - tail_.load(std::memory_order_acquire) >= capacity_) {
    Unlock();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  head_.store(at + 1, std::memory_order_relaxed);
  const size_t snap = snap_.load(std::memory_order_relaxed);
  // The reader has left this slot (tail_ is past it), and Stop waits for it to be filled.
  Slot& s = slots_[at % capacity_];
  Unlock();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto kept = static_cast<uint32_t>(std::min(packet.size(), snap));
  s.kept = kept;
  SetPcapRecordHeader(s.record, now.tv_sec, now.tv_nsec / 1000, kept,
                      static_cast<uint32_t>(packet.size()));
  std::memcpy(s.record + kPcapRecordHeaderSize, packet.data(), kept);
  s.filled.store(at + 1, std::memory_order_release);
}

size_t PacketCapture::Peek(std::vector<std::span<const uint8_t>>& records, size_t max) {
  std::lock_guard cl(control_mu_);
  if (!slots_) return 0;
  const uint64_t from = std::max(peeked_, tail_.load(std::memory_order_relaxed));
  uint64_t at = from;
  for (; at - from < max; ++at) {
    const Slot& s = slots_[at % capacity_];
    if (s.filled.load(std::memory_order_acquire) != at + 1) break;  // empty, or still being written
    records.emplace_back(s.record, kPcapRecordHeaderSize + s.kept);
  }
  peeked_ = at;
  return static_cast<size_t>(at - from);
}

void PacketCapture::Release(size_t n) {
  std::lock_guard cl(control_mu_);
  if (!slots_) return;
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  // The slots are the data path's again.
  tail_.store(std::min(tail + n, std::max(peeked_, tail)), std::memory_order_release);
}

}  // namespace veltrane::packettrace
