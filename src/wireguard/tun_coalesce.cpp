#include "wireguard/tun_coalesce.h"

#include <cerrno>
#include <cstring>

#include "wireguard/checksum.h"

namespace veltrane::wg {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08,
                  kTcpAck = 0x10, kTcpUrg = 0x20, kTcpCwr = 0x80;
constexpr size_t kNone = SIZE_MAX;

// What Plan needs to know of one packet.
struct Parsed {
  uint8_t* p = nullptr;
  size_t len = 0;
  int version = 0;  // 4 or 6; 0: not an IP packet we can read the addresses of
  bool cand = false;  // may be part of a super-packet
  bool udp = false;
  bool ports_known = false;  // a TCP or UDP packet that is not a later fragment
  uint8_t proto = 0;
  size_t l4 = 0, hlen = 0, payload = 0;
  uint8_t flags = 0;  // TCP flags
};

bool TransportChecksumOk(const Parsed& k, uint8_t proto) {
  const size_t alen = k.version == 6 ? 16 : 4;
  const uint8_t* src = k.p + (k.version == 6 ? 8 : 12);
  uint16_t sum = PseudoHeaderSum(src, src + alen, alen, proto, static_cast<uint32_t>(k.len - k.l4));
  return ChecksumAdd(k.p + k.l4, k.len - k.l4, sum) == 0xffff;
}

Parsed Parse(uint8_t* p, size_t len, CoalesceCaps caps) {
  Parsed k;
  k.p = p;
  k.len = len;
  if (len < 20) return k;
  bool plain_ip;  // no options or extension headers, not a fragment, length as declared
  if (p[0] >> 4 == 4) {
    k.version = 4;
    k.l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
    k.proto = p[9];
    if ((LoadBe16(p + 6) & 0x3fff) != 0) return k;  // a fragment: ports unknown
    plain_ip = k.l4 == 20 && LoadBe16(p + 2) == len && Ipv4HeaderChecksum(p, 20) == LoadBe16(p + 10);
  } else if (p[0] >> 4 == 6 && len >= 40) {
    k.version = 6;
    k.l4 = 40;
    k.proto = p[6];  // extension headers are not followed: such packets go as they are
    plain_ip = size_t{LoadBe16(p + 4)} + 40 == len;
  } else {
    return k;
  }
  if ((k.proto != kProtoTcp && k.proto != kProtoUdp) || len < k.l4 + 8) return k;
  k.ports_known = true;
  if (!plain_ip) return k;
  const uint8_t* l4 = p + k.l4;
  if (k.proto == kProtoTcp && caps.tcp) {
    if (len < k.l4 + 20) return k;
    const size_t doff = static_cast<size_t>(l4[12] >> 4) * 4;
    k.hlen = k.l4 + doff;
    k.flags = l4[13];
    if (doff < 20 || k.hlen >= len) return k;  // no payload: nothing to merge
    if ((k.flags & (kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr)) || !(k.flags & kTcpAck)) return k;
    if (!TransportChecksumOk(k, kProtoTcp)) return k;
  } else if (k.proto == kProtoUdp && caps.udp) {
    k.udp = true;
    k.hlen = k.l4 + 8;
    if (k.hlen >= len || LoadBe16(l4 + 4) != len - k.l4) return k;
    bool no_checksum = k.version == 4 && LoadBe16(l4 + 6) == 0;
    if (!no_checksum && !TransportChecksumOk(k, kProtoUdp)) return k;
  } else {
    return k;
  }
  k.payload = len - k.hlen;
  k.cand = true;
  return k;
}

bool SameAddresses(const Parsed& a, const Parsed& b) {
  if (a.version != b.version) return false;
  return a.version == 4 ? std::memcmp(a.p + 12, b.p + 12, 8) == 0
                        : std::memcmp(a.p + 8, b.p + 8, 32) == 0;
}

// Same addresses, protocol and ports; a packet whose ports are unknown (a fragment, another
// protocol) counts as part of every flow between its addresses.
bool SameFlow(const Parsed& a, const Parsed& b) {
  if (!SameAddresses(a, b)) return false;
  if (!a.ports_known || !b.ports_known) return true;
  return a.proto == b.proto && std::memcmp(a.p + a.l4, b.p + b.l4, 4) == 0;
}

// Whether q may follow the run g whose head is h, as the same stream continued.
bool CanAppend(const Coalescer::Group& g, const Parsed& h, const Parsed& q) {
  if (q.hlen != h.hlen || q.payload > g.gso || g.total + q.payload > Coalescer::kMaxSuperPacket)
    return false;
  // The kernel refuses (EINVAL) a UDP super-packet of more datagrams than it segments at once;
  // such a refusal would read as "no USO" and switch merging off for good.
  if (g.udp && g.count >= Coalescer::kMaxUdpSegments) return false;
  if (h.version == 4) {
    if (h.p[1] != q.p[1] || h.p[8] != q.p[8] || (h.p[6] & 0x40) != (q.p[6] & 0x40)) return false;
  } else if (std::memcmp(h.p, q.p, 4) != 0 || h.p[7] != q.p[7]) {
    return false;
  }
  if (g.udp) return true;
  const uint8_t* a = h.p + h.l4;
  const uint8_t* b = q.p + q.l4;
  return LoadBe32(b + 4) == g.next_seq &&
         std::memcmp(a + 8, b + 8, 4) == 0 &&     // ACK
         std::memcmp(a + 14, b + 14, 2) == 0 &&   // window
         (q.flags & ~(kTcpPsh | kTcpFin)) == h.flags &&
         std::memcmp(a + 20, b + 20, h.hlen - h.l4 - 20) == 0;  // options
}

thread_local std::vector<Parsed> parsed;

}  // namespace

void Coalescer::Plan(std::span<std::span<uint8_t>> bufs, size_t offset, CoalesceCaps caps) {
  groups_.clear();
  open_.clear();
  next_.assign(bufs.size(), kNone);
  parsed.resize(bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) {
    const size_t len = bufs[i].size() > offset ? bufs[i].size() - offset : 0;
    const Parsed& q = parsed[i] = Parse(bufs[i].data() + (len ? offset : 0), len, caps);
    bool appended = false;
    if (q.version != 0) {
      for (size_t j = 0; j < open_.size();) {
        Group& g = groups_[open_[j]];
        const Parsed& h = parsed[g.head];
        if (!SameFlow(h, q)) {
          ++j;
          continue;
        }
        if (q.cand && CanAppend(g, h, q)) {
          next_[g.last] = i;
          g.last = i;
          g.count++;
          g.total += q.payload;
          g.next_seq += static_cast<uint32_t>(q.payload);
          appended = true;
          if (q.payload == g.gso && !(q.flags & (kTcpPsh | kTcpFin))) break;
        }
        // The flow goes on past this run (or this packet ended it): close the run.
        g.open = false;
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(j));
        if (appended) break;
      }
    }
    if (appended) continue;
    Group& g = groups_.emplace_back();
    g.head = g.last = i;
    g.total = len;
    if (q.cand) {
      g.hlen = q.hlen;
      g.udp = q.udp;
      g.gso = q.payload;
      if (!q.udp) g.next_seq = LoadBe32(q.p + q.l4 + 4) + static_cast<uint32_t>(q.payload);
      g.open = q.udp || !(q.flags & (kTcpPsh | kTcpFin));
      if (g.open) open_.push_back(groups_.size() - 1);
    }
  }
  for (Group& g : groups_) Finish(g);
}

void Coalescer::Finish(Group& g) {
  g.open = false;
  g.vnet = VirtioNetHdr{};
  if (g.count < 2) return;
  const Parsed& h = parsed[g.head];
  uint8_t* p = h.p;
  std::memcpy(g.saved, p, g.hlen);
  if (h.version == 4) {
    StoreBe16(p + 2, static_cast<uint16_t>(g.total));
    StoreBe16(p + 10, Ipv4HeaderChecksum(p, 20));
  } else {
    StoreBe16(p + 4, static_cast<uint16_t>(g.total - 40));
  }
  uint8_t* l4 = p + h.l4;
  const uint32_t l4len = static_cast<uint32_t>(g.total - h.l4);
  const size_t alen = h.version == 6 ? 16 : 4;
  const uint8_t* src = p + (h.version == 6 ? 8 : 12);
  g.vnet.flags = kVirtioFlagNeedsCsum;
  g.vnet.hdr_len = static_cast<uint16_t>(g.hlen);
  g.vnet.gso_size = static_cast<uint16_t>(g.gso);
  g.vnet.csum_start = static_cast<uint16_t>(h.l4);
  if (g.udp) {
    StoreBe16(l4 + 4, static_cast<uint16_t>(l4len));
    StoreBe16(l4 + 6, PseudoHeaderSum(src, src + alen, alen, kProtoUdp, l4len));
    g.vnet.gso_type = kGsoUdpL4;
    g.vnet.csum_offset = 6;
  } else {
    l4[13] |= parsed[g.last].flags & (kTcpPsh | kTcpFin);
    StoreBe16(l4 + 16, PseudoHeaderSum(src, src + alen, alen, kProtoTcp, l4len));
    g.vnet.gso_type = h.version == 6 ? kGsoTcpV6 : kGsoTcpV4;
    g.vnet.csum_offset = 16;
  }
}

void Coalescer::Undo(const Group& g, std::span<std::span<uint8_t>> bufs, size_t offset) {
  if (g.count < 2) return;
  std::memcpy(bufs[g.head].data() + offset, g.saved, g.hlen);
}

namespace {

// Adds the virtio header and the whole packet i as the first entries of iov.
void PushHead(std::vector<iovec>& iov, std::span<uint8_t> buf, size_t offset,
              const VirtioNetHdr& vnet, uint8_t* spare) {
  const size_t len = buf.size() - offset;
  if (offset >= kVirtioNetHdrLen) {
    uint8_t* at = buf.data() + offset - kVirtioNetHdrLen;
    EncodeVirtioNetHdr(vnet, at);
    iov.push_back({at, kVirtioNetHdrLen + len});
  } else {
    EncodeVirtioNetHdr(vnet, spare);
    iov.push_back({spare, kVirtioNetHdrLen});
    iov.push_back({buf.data() + offset, len});
  }
}

}  // namespace

int WriteGroups(const Coalescer& c, std::span<std::span<uint8_t>> bufs, size_t offset,
                const std::function<int(std::span<const iovec>)>& write_iov, bool* tcp_refused,
                bool* udp_refused) {
  thread_local std::vector<iovec> iov;
  uint8_t spare[kVirtioNetHdrLen];
  int first_err = 0;
  auto note = [&](int e) {
    if (e && !first_err) first_err = e;
    return e;
  };
  for (const Coalescer::Group& g : c.groups()) {
    if (g.total == 0) continue;
    iov.clear();
    PushHead(iov, bufs[g.head], offset, g.vnet, spare);
    for (size_t i = c.NextMember(g.head); i != kNone; i = c.NextMember(i))
      iov.push_back({bufs[i].data() + offset + g.hlen, bufs[i].size() - offset - g.hlen});
    int e = write_iov(iov);
    if (e == 0 || g.count < 2 || (e != EINVAL && e != EIO)) {
      note(e);
      continue;
    }
    // The super-packet was refused: send its packets as they came.
    Coalescer::Undo(g, bufs, offset);
    bool first_ok = false;
    for (size_t i = g.head; i != kNone; i = c.NextMember(i)) {
      iov.clear();
      PushHead(iov, bufs[i], offset, VirtioNetHdr{}, spare);
      int r = note(write_iov(iov));
      if (i == g.head) first_ok = r == 0;
    }
    if (first_ok) *(g.udp ? udp_refused : tcp_refused) = true;
  }
  return first_err;
}

}  // namespace veltrane::wg
