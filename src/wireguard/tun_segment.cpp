#include "wireguard/tun_segment.h"

#include <algorithm>
#include <cstring>

#include "wireguard/checksum.h"

namespace veltrane::wg {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

}  // namespace

bool Segmenter::Start(const VirtioNetHdr& h, const uint8_t* pkt, size_t len) {
  pkt_ = pkt;
  len_ = len;
  next_ = count_ = 0;
  kind_ = Kind::kPlain;
  csum_ = false;
  if (len == 0) return false;
  const uint8_t type = h.gso_type & ~kGsoEcn;
  if (type == kGsoNone) {
    if (h.flags & kVirtioFlagNeedsCsum) {
      size_t at = size_t{h.csum_start} + h.csum_offset;
      if (at + 2 > len) return false;
      csum_ = true;
      csum_at_ = at;
      l4_ = h.csum_start;
    }
    count_ = 1;
    return true;
  }
  if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return false;
  if (h.gso_size == 0 || len < 20) return false;
  const int version = pkt[0] >> 4;
  v6_ = version == 6;
  if (version == 4) {
    if (type == kGsoTcpV6) return false;
    l4_ = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (l4_ < 20 || pkt[9] != (type == kGsoUdpL4 ? kProtoUdp : kProtoTcp)) return false;
    if ((h.flags & kVirtioFlagNeedsCsum) && h.csum_start != l4_) return false;
  } else if (version == 6) {
    if (type == kGsoTcpV4 || len < 40) return false;
    // Extension headers may sit between the IPv6 header and the transport header; the kernel
    // says where the latter starts. Without that, only a transport header right behind will do.
    if (h.flags & kVirtioFlagNeedsCsum) {
      l4_ = h.csum_start;
      if (l4_ < 40) return false;
    } else {
      l4_ = 40;
      if (pkt[6] != (type == kGsoUdpL4 ? kProtoUdp : kProtoTcp)) return false;
    }
  } else {
    return false;
  }
  if (type == kGsoUdpL4) {
    kind_ = Kind::kUdp;
    hlen_ = l4_ + 8;
  } else {
    kind_ = Kind::kTcp;
    if (l4_ + 20 > len) return false;
    size_t doff = static_cast<size_t>(pkt[l4_ + 12] >> 4) * 4;
    if (doff < 20) return false;
    hlen_ = l4_ + doff;
  }
  if (hlen_ > len) return false;
  gso_ = h.gso_size;
  size_t payload = len - hlen_;
  count_ = payload == 0 ? 1 : (payload + gso_ - 1) / gso_;
  return true;
}

size_t Segmenter::NextPlain(std::span<uint8_t> out) {
  ++next_;
  if (out.size() < len_) return 0;
  std::memcpy(out.data(), pkt_, len_);
  if (csum_) {
    // The field holds the pseudo-header sum: summing from csum_start over it gives the total.
    uint8_t* field = out.data() + csum_at_;
    uint16_t sum = ChecksumAdd(out.data() + l4_, len_ - l4_);
    StoreBe16(field, ChecksumFinish(sum));
  }
  return len_;
}

size_t Segmenter::NextSize() const {
  if (kind_ == Kind::kPlain) return len_;
  const size_t payload = len_ - hlen_;
  const size_t off = next_ * gso_;
  return hlen_ + std::min(gso_, payload - std::min(off, payload));
}

size_t Segmenter::Next(std::span<uint8_t> out) {
  if (kind_ == Kind::kPlain) return NextPlain(out);
  const size_t i = next_++;
  const size_t payload = len_ - hlen_;
  const size_t off = i * gso_;
  const size_t plen = std::min(gso_, payload - std::min(off, payload));
  const size_t total = hlen_ + plen;
  if (out.size() < total) return 0;
  uint8_t* o = out.data();
  std::memcpy(o, pkt_, hlen_);
  std::memcpy(o + hlen_, pkt_ + hlen_ + off, plen);
  const bool first = i == 0, last = next_ == count_;

  if (v6_) {
    StoreBe16(o + 4, static_cast<uint16_t>(total - 40));
  } else {
    StoreBe16(o + 2, static_cast<uint16_t>(total));
    StoreBe16(o + 4, static_cast<uint16_t>(LoadBe16(pkt_ + 4) + i));
    StoreBe16(o + 10, Ipv4HeaderChecksum(o, l4_));
  }
  uint8_t* l4 = o + l4_;
  const uint32_t l4len = static_cast<uint32_t>(total - l4_);
  uint8_t proto;
  size_t field;
  if (kind_ == Kind::kTcp) {
    proto = kProtoTcp;
    field = 16;
    StoreBe32(l4 + 4, LoadBe32(pkt_ + l4_ + 4) + static_cast<uint32_t>(off));
    if (!last) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
  } else {
    proto = kProtoUdp;
    field = 6;
    StoreBe16(l4 + 4, static_cast<uint16_t>(l4len));
  }
  StoreBe16(l4 + field, 0);
  const size_t alen = v6_ ? 16 : 4;
  const uint8_t* src = o + (v6_ ? 8 : 12);
  uint16_t sum = PseudoHeaderSum(src, src + alen, alen, proto, l4len);
  sum = ChecksumAdd(l4, l4len, sum);
  StoreBe16(l4 + field, ChecksumFinish(sum));
  return total;
}

}  // namespace veltrane::wg
