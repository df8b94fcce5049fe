// The TUN offload logic on byte buffers: super-packets cut into segments and merged back, with
// every checksum checked by an independent routine, and the neighbours that must not merge.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "offload_packets.h"
#include "wireguard/checksum.h"
#include "wireguard/tun_coalesce.h"
#include "wireguard/tun_segment.h"

namespace veltrane::wg {
namespace {
using test::BuildPacket;
using test::ChecksumsVerify;
using test::PacketSpec;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                  kEce = 0x40, kCwr = 0x80;
constexpr size_t kHeadroom = 16;  // what the device leaves in front of each packet

std::vector<uint8_t> Bytes(const VirtioNetHdr& h) {
  std::vector<uint8_t> v(kVirtioNetHdrLen);
  EncodeVirtioNetHdr(h, v.data());
  return v;
}

// A write batch: each packet behind kHeadroom bytes of headroom.
struct Batch {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  explicit Batch(const std::vector<std::vector<uint8_t>>& pkts) {
    for (const auto& p : pkts) {
      std::vector<uint8_t> b(kHeadroom, 0xee);
      b.insert(b.end(), p.begin(), p.end());
      store.push_back(std::move(b));
    }
    for (auto& b : store) spans.emplace_back(b);
  }
};

// Every write WriteGroups makes, as the bytes the TUN would get (virtio header first).
std::vector<std::vector<uint8_t>> Writes(const Coalescer& c, Batch& b,
                                         std::function<int(const std::vector<uint8_t>&)> kernel =
                                             nullptr,
                                         bool* tcp_refused = nullptr, int* err = nullptr,
                                         bool* udp_refused = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  bool tcp = false, udp = false;
  int e = WriteGroups(
      c, b.spans, kHeadroom,
      [&](std::span<const iovec> iov) {
        std::vector<uint8_t> w;
        for (const iovec& v : iov) {
          auto* p = static_cast<const uint8_t*>(v.iov_base);
          w.insert(w.end(), p, p + v.iov_len);
        }
        int r = kernel ? kernel(w) : 0;
        if (r == 0) out.push_back(std::move(w));
        return r;
      },
      &tcp, &udp);
  if (tcp_refused) *tcp_refused = tcp;
  if (udp_refused) *udp_refused = udp;
  if (err) *err = e;
  return out;
}

std::vector<std::vector<uint8_t>> Segment(const VirtioNetHdr& h, const std::vector<uint8_t>& pkt) {
  Segmenter s;
  std::vector<std::vector<uint8_t>> out;
  if (!s.Start(h, pkt.data(), pkt.size())) return out;
  while (!s.Done()) {
    std::vector<uint8_t> buf(9000);
    size_t n = s.Next(buf);
    buf.resize(n);
    out.push_back(std::move(buf));
  }
  return out;
}

// ---- super-packet -> segments -> super-packet ----

struct RoundTrip {
  std::string name;
  PacketSpec spec;
  size_t payload, gso;
  uint8_t flags;
  size_t groups;  // expected writes after merging the segments back
};

void PrintTo(const RoundTrip& t, std::ostream* os) { *os << t.name; }

class SegmentCoalesce : public testing::TestWithParam<RoundTrip> {};

TEST_P(SegmentCoalesce, SegmentsAreExactAndMergeBackIntoTheSuperPacket) {
  const RoundTrip& t = GetParam();
  const PacketSpec& s = t.spec;
  const uint32_t seq0 = 0xfffff000;  // wraps within the run
  // What the kernel hands over: one packet with the partial checksum, and its virtio header.
  std::vector<uint8_t> super = BuildPacket(s, t.payload, 0, seq0, t.flags, true);
  VirtioNetHdr h;
  h.flags = kVirtioFlagNeedsCsum;
  h.gso_type = s.udp ? kGsoUdpL4 : (s.v6 ? kGsoTcpV6 : kGsoTcpV4);
  h.hdr_len = static_cast<uint16_t>(test::HeaderLen(s));
  h.gso_size = static_cast<uint16_t>(t.gso);
  h.csum_start = static_cast<uint16_t>(test::L4Offset(s));
  h.csum_offset = s.udp ? 6 : 16;

  auto segs = Segment(h, super);
  const size_t n = (t.payload + t.gso - 1) / t.gso;
  ASSERT_EQ(segs.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    size_t len = std::min(t.gso, t.payload - i * t.gso);
    uint8_t f = t.flags;
    if (i + 1 < n) f &= ~(kFin | kPsh);
    if (i > 0) f &= ~kCwr;
    PacketSpec si = s;
    si.ip_id = static_cast<uint16_t>(s.ip_id + i);
    std::vector<uint8_t> want =
        BuildPacket(si, len, i * t.gso, seq0 + static_cast<uint32_t>(i * t.gso), f);
    EXPECT_TRUE(ChecksumsVerify(s, segs[i]));
    EXPECT_EQ(segs[i], want);
  }

  Batch b(segs);
  Coalescer c;
  c.Plan(b.spans, kHeadroom, CoalesceCaps{true, true});
  auto writes = Writes(c, b);
  ASSERT_EQ(writes.size(), t.groups);
  const std::vector<uint8_t>& w = writes.back();
  if (t.groups == 1 && n > 1) {
    // Exactly what the kernel gave: the same header (gso_type, sizes, checksum place) and bytes.
    std::vector<uint8_t> want = Bytes(h);
    want.insert(want.end(), super.begin(), super.end());
    EXPECT_EQ(w, want);
  }
  // Whatever was written cuts into the same segments again.
  std::vector<std::vector<uint8_t>> again;
  for (const auto& wr : writes) {
    auto part = Segment(DecodeVirtioNetHdr(wr.data()),
                        std::vector<uint8_t>(wr.begin() + kVirtioNetHdrLen, wr.end()));
    again.insert(again.end(), part.begin(), part.end());
  }
  EXPECT_EQ(again, segs);
}

PacketSpec V6Spec() {
  PacketSpec s;
  s.v6 = true;
  s.flow_label = 0x12345;
  s.tcp_options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
  return s;
}
PacketSpec UdpSpec(bool v6) {
  PacketSpec s;
  s.v6 = v6;
  s.udp = true;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SegmentCoalesce,
    testing::Values(
        RoundTrip{"Tcp4Exact", {}, 3 * 1380, 1380, kAck | kPsh, 1},
        RoundTrip{"Tcp4ShortLastWithFin", {}, 4000, 1380, kAck | kPsh | kFin, 1},
        RoundTrip{"Tcp4OddSizes", {}, 5 * 1001 + 333, 1001, kAck, 1},
        RoundTrip{"Tcp4Largest", {}, 65535 - 40, 1460, kAck | kPsh, 1},
        RoundTrip{"Tcp4SmallMss", {}, 60000, 536, kAck, 1},
        RoundTrip{"Tcp6WithOptions", V6Spec(), 10000, 1388, kAck | kPsh, 1},
        RoundTrip{"Tcp6OneSegment", V6Spec(), 700, 1388, kAck | kPsh, 1},
        // CWR rides on the first segment only, which is then written by itself.
        RoundTrip{"Tcp4CwrEce", {}, 4 * 1380, 1380, kAck | kCwr | kEce, 2},
        RoundTrip{"Udp4", UdpSpec(false), 5 * 1000, 1000, 0, 1},
        RoundTrip{"Udp6ShortLast", UdpSpec(true), 3500, 1200, 0, 1}),
    [](const testing::TestParamInfo<RoundTrip>& i) { return i.param.name; });

// ---- packets that the kernel gives whole ----

TEST(Segmenter, CompletesAPartialChecksumOfAPlainPacket) {
  for (bool udp : {false, true}) {
    PacketSpec s;
    s.udp = udp;
    std::vector<uint8_t> p = BuildPacket(s, 777, 0, 1, kAck | kPsh, true);
    VirtioNetHdr h;
    h.flags = kVirtioFlagNeedsCsum;
    h.csum_start = 20;
    h.csum_offset = udp ? 6 : 16;
    auto out = Segment(h, p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], BuildPacket(s, 777, 0, 1, kAck | kPsh));
    // Without NEEDS_CSUM the packet passes untouched.
    auto same = Segment(VirtioNetHdr{}, p);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], p);
  }
}

TEST(Segmenter, RefusesPacketsThatContradictTheirHeader) {
  PacketSpec s4, s6 = V6Spec();
  std::vector<uint8_t> p4 = BuildPacket(s4, 3000, 0, 1, kAck, true);
  std::vector<uint8_t> p6 = BuildPacket(s6, 3000, 0, 1, kAck, true);
  auto hdr = [](uint8_t type, uint16_t gso, uint16_t start, uint16_t off) {
    VirtioNetHdr h;
    h.flags = kVirtioFlagNeedsCsum;
    h.gso_type = type;
    h.gso_size = gso;
    h.csum_start = start;
    h.csum_offset = off;
    return h;
  };
  std::vector<uint8_t> bad_doff = p4;
  bad_doff[32] = 0x40;  // TCP data offset 16 bytes
  std::vector<uint8_t> bad_udp = p4;  // TCP packet with a UDP header claim
  struct Case {
    const char* name;
    VirtioNetHdr h;
    const std::vector<uint8_t>* p;
  } cases[] = {
      {"TCPV4 on IPv6", hdr(kGsoTcpV4, 1000, 40, 16), &p6},
      {"TCPV6 on IPv4", hdr(kGsoTcpV6, 1000, 20, 16), &p4},
      {"gso_size 0", hdr(kGsoTcpV4, 0, 20, 16), &p4},
      {"UFO", hdr(kGsoUdp, 1000, 20, 6), &p4},
      {"unknown type", hdr(9, 1000, 20, 16), &p4},
      {"csum_start not at TCP", hdr(kGsoTcpV4, 1000, 24, 16), &p4},
      {"data offset below 20", hdr(kGsoTcpV4, 1000, 20, 16), &bad_doff},
      {"USO on a TCP packet", hdr(kGsoUdpL4, 1000, 20, 6), &bad_udp},
      {"checksum field past the end", hdr(kGsoNone, 0, 3030, 16), &p4},
  };
  for (const Case& c : cases) {
    Segmenter seg;
    EXPECT_FALSE(seg.Start(c.h, c.p->data(), c.p->size())) << c.name;
    EXPECT_TRUE(seg.Done()) << c.name;
  }
}

TEST(Segmenter, SkipsASegmentThatDoesNotFitAndGoesOn) {
  PacketSpec s;
  std::vector<uint8_t> p = BuildPacket(s, 3000, 0, 1, kAck, true);
  VirtioNetHdr h;
  h.flags = kVirtioFlagNeedsCsum;
  h.gso_type = kGsoTcpV4;
  h.gso_size = 1000;
  h.csum_start = 20;
  h.csum_offset = 16;
  Segmenter seg;
  ASSERT_TRUE(seg.Start(h, p.data(), p.size()));
  std::vector<uint8_t> small(500), big(2000);
  EXPECT_EQ(seg.Next(small), 0u);
  EXPECT_EQ(seg.Remaining(), 2u);
  EXPECT_EQ(seg.Next(big), 1040u);
  EXPECT_EQ(test::Get32(big, 24), 1001u);  // the second segment's sequence number
}

// ---- neighbours that must not merge ----

struct Neighbours {
  std::string name;
  PacketSpec a, b;         // the two packets' specs
  size_t len_a = 1000, len_b = 1000;
  int32_t seq_gap = 0;     // added to b's sequence number
  uint8_t flags_a = kAck, flags_b = kAck;
  bool corrupt_b = false;  // flip a payload byte of b after its checksum
  CoalesceCaps caps{true, true};
  size_t groups = 2;
};

void PrintTo(const Neighbours& t, std::ostream* os) { *os << t.name; }

class NotCoalesced : public testing::TestWithParam<Neighbours> {};

TEST_P(NotCoalesced, TwoPacketsAndTheirWrites) {
  const Neighbours& t = GetParam();
  const uint32_t seq = 1000;
  std::vector<uint8_t> a = BuildPacket(t.a, t.len_a, 0, seq, t.flags_a);
  std::vector<uint8_t> b = BuildPacket(t.b, t.len_b, t.len_a,
                                       seq + static_cast<uint32_t>(t.len_a) + t.seq_gap, t.flags_b);
  if (t.corrupt_b) b.back() ^= 1;
  Batch batch({a, b});
  Coalescer c;
  c.Plan(batch.spans, kHeadroom, t.caps);
  auto writes = Writes(c, batch);
  ASSERT_EQ(writes.size(), t.groups);
  if (t.groups == 2) {
    // Each goes as it came, in order, behind a zero virtio header.
    std::vector<uint8_t> wa = Bytes(VirtioNetHdr{}), wb = wa;
    wa.insert(wa.end(), a.begin(), a.end());
    wb.insert(wb.end(), b.begin(), b.end());
    EXPECT_EQ(writes[0], wa);
    EXPECT_EQ(writes[1], wb);
  }
}

Neighbours N(std::string name, std::function<void(Neighbours&)> f) {
  Neighbours n;
  n.name = std::move(name);
  f(n);
  return n;
}

INSTANTIATE_TEST_SUITE_P(
    Offload, NotCoalesced,
    testing::Values(
        N("SameFlowMerges", [](Neighbours& n) { n.groups = 1; }),
        N("ShorterSecondMerges", [](Neighbours& n) { n.len_b = 10, n.groups = 1; }),
        N("OtherPort", [](Neighbours& n) { n.b.sport = 40001; }),
        N("OtherProtocol", [](Neighbours& n) { n.b.udp = true; }),
        N("SequenceGap", [](Neighbours& n) { n.seq_gap = 1; }),
        N("SequenceOverlap", [](Neighbours& n) { n.seq_gap = -1; }),
        N("Syn", [](Neighbours& n) { n.flags_b = kAck | kSyn; }),
        N("Rst", [](Neighbours& n) { n.flags_b = kAck | kRst; }),
        N("Urg", [](Neighbours& n) { n.flags_b = kAck | kUrg; }),
        N("CwrOnSecond", [](Neighbours& n) { n.flags_b = kAck | kCwr; }),
        N("EceOnOneOnly", [](Neighbours& n) { n.flags_b = kAck | kEce; }),
        N("FinOnFirst", [](Neighbours& n) { n.flags_a = kAck | kFin; }),
        N("PshOnFirst", [](Neighbours& n) { n.flags_a = kAck | kPsh; }),
        N("NoAck", [](Neighbours& n) { n.flags_a = n.flags_b = 0; }),
        N("OtherAck", [](Neighbours& n) { n.b.ack++; }),
        N("OtherWindow", [](Neighbours& n) { n.b.window++; }),
        N("OtherTcpOptions",
          [](Neighbours& n) {
            n.a.tcp_options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
            n.b.tcp_options = {1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 2};
          }),
        N("OtherTtl", [](Neighbours& n) { n.b.ttl = 63; }),
        N("OtherTos", [](Neighbours& n) { n.b.tos = 0x10; }),
        N("OtherDf", [](Neighbours& n) { n.b.frag = 0; }),
        N("Ipv4Options", [](Neighbours& n) { n.b.ip_options = true; }),
        N("Ipv4OptionsOnFirst", [](Neighbours& n) { n.a.ip_options = true; }),
        N("MoreFragments", [](Neighbours& n) { n.b.frag = 0x2000; }),
        N("FragmentOffset", [](Neighbours& n) { n.b.frag = 0x0010; }),
        N("LongerSecond", [](Neighbours& n) { n.len_b = 1001; }),
        N("NoPayload", [](Neighbours& n) { n.len_b = 0; }),
        N("BadChecksum", [](Neighbours& n) { n.corrupt_b = true; }),
        N("Over64KiB", [](Neighbours& n) { n.len_a = n.len_b = 32760; }),
        N("AtMost64KiBMerges", [](Neighbours& n) { n.len_a = n.len_b = 32747, n.groups = 1; }),
        N("TcpOffloadOff", [](Neighbours& n) { n.caps.tcp = false; }),
        N("V6OtherFlowLabel",
          [](Neighbours& n) { n.a.v6 = n.b.v6 = true, n.b.flow_label = 7; }),
        N("V6OtherHopLimit", [](Neighbours& n) { n.a.v6 = n.b.v6 = true, n.b.ttl = 1; }),
        N("V6Merges", [](Neighbours& n) { n.a.v6 = n.b.v6 = true, n.groups = 1; }),
        N("UdpMerges", [](Neighbours& n) { n.a = n.b = UdpSpec(false), n.groups = 1; }),
        N("UdpOtherSizes",
          [](Neighbours& n) { n.a = n.b = UdpSpec(true), n.len_b = 1001; }),
        N("UdpOffloadOff",
          [](Neighbours& n) { n.a = n.b = UdpSpec(false), n.caps.udp = false; })),
    [](const testing::TestParamInfo<Neighbours>& i) { return i.param.name; });

// ---- order and fallback ----

// The flow a packet belongs to (by source port) and its place in that flow (by sequence).
std::vector<std::pair<uint16_t, uint32_t>> SegmentsInOrder(
    const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const auto& w : writes)
    for (const auto& seg : Segment(DecodeVirtioNetHdr(w.data()),
                                   std::vector<uint8_t>(w.begin() + kVirtioNetHdrLen, w.end())))
      out.emplace_back(static_cast<uint16_t>(test::Get16(seg, 20)), test::Get32(seg, 24));
  return out;
}

TEST(Coalescer, KeepsTheOrderOfEachFlow) {
  PacketSpec f1, f2;
  f2.sport = 40002;
  auto seg = [](const PacketSpec& s, int i, uint8_t flags = kAck) {
    return BuildPacket(s, i == 9 ? 0 : 1000, 0, 1000u * static_cast<uint32_t>(i + 1), flags);
  };
  // Two flows interleaved; flow 1 has a pure ACK (i == 9, no payload) in the middle of a run,
  // which must neither join it nor be overtaken by the packets after it.
  std::vector<std::vector<uint8_t>> pkts = {seg(f1, 0), seg(f2, 0), seg(f1, 1), seg(f2, 1),
                                            seg(f1, 9), seg(f1, 2), seg(f2, 2), seg(f1, 3)};
  Batch b(pkts);
  Coalescer c;
  c.Plan(b.spans, kHeadroom, CoalesceCaps{true, true});
  auto writes = Writes(c, b);
  ASSERT_EQ(writes.size(), 4u);  // f1 0-1, f2 0-2, f1 ack, f1 2-3
  std::vector<uint32_t> order1;
  for (auto [port, seq] : SegmentsInOrder(writes))
    if (port == 40000) order1.push_back(seq);
  EXPECT_EQ(order1, (std::vector<uint32_t>{1000, 2000, 10000, 3000, 4000}));
}

TEST(Coalescer, ARefusedSuperPacketGoesAsItsPacketsAndSwitchesMergingOff) {
  PacketSpec s;
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < 4; ++i)
    pkts.push_back(BuildPacket(s, 1000, 1000 * i, 1 + 1000u * static_cast<uint32_t>(i),
                               i == 3 ? kAck | kPsh : kAck));
  std::vector<std::vector<uint8_t>> singles;
  for (const auto& p : pkts) {
    singles.push_back(Bytes(VirtioNetHdr{}));
    singles.back().insert(singles.back().end(), p.begin(), p.end());
  }
  {  // A kernel that takes single packets only: the packets arrive as they came.
    Batch b(pkts);
    Coalescer c;
    c.Plan(b.spans, kHeadroom, CoalesceCaps{true, true});
    bool refused = false;
    int err = -1;
    auto writes = Writes(c, b, [](const std::vector<uint8_t>& w) { return w[1] ? EINVAL : 0; },
                         &refused, &err);
    EXPECT_EQ(writes, singles);
    EXPECT_TRUE(refused);
    EXPECT_EQ(err, 0);
  }
  {  // An interface that takes nothing (down: EIO): reported, merging stays on.
    Batch b(pkts);
    Coalescer c;
    c.Plan(b.spans, kHeadroom, CoalesceCaps{true, true});
    bool refused = true;
    int err = 0;
    auto writes = Writes(c, b, [](const std::vector<uint8_t>&) { return EIO; }, &refused, &err);
    EXPECT_TRUE(writes.empty());
    EXPECT_FALSE(refused);
    EXPECT_EQ(err, EIO);
  }
}

// A burst of small datagrams of one flow (a media or QUIC sender): Linux refuses with EINVAL a
// UDP super-packet of more than 64 datagrams, and a refusal of that kind reads as "no USO" and
// switched merging off for good. The burst goes as super-packets the kernel takes, every
// datagram once and in order.
TEST(Coalescer, ABurstOfSmallDatagramsGoesInSuperPacketsTheKernelTakes) {
  constexpr size_t kCount = 200, kPayload = 100, kKernelMaxSegments = 64;
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t i = 0; i < kCount; ++i)
    pkts.push_back(BuildPacket(UdpSpec(false), kPayload, kPayload * i, 0, 0));
  Batch b(pkts);
  Coalescer c;
  c.Plan(b.spans, kHeadroom, CoalesceCaps{true, true});
  auto kernel = [&](const std::vector<uint8_t>& w) {
    const VirtioNetHdr h = DecodeVirtioNetHdr(w.data());
    const size_t payload = w.size() - kVirtioNetHdrLen - h.hdr_len;
    const bool too_many = payload > size_t{h.gso_size} * kKernelMaxSegments;
    return h.gso_type == kGsoUdpL4 && too_many ? EINVAL : 0;
  };
  bool udp_refused = false;
  int err = -1;
  auto writes = Writes(c, b, kernel, nullptr, &err, &udp_refused);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(udp_refused);
  EXPECT_EQ(writes.size(), (kCount + kKernelMaxSegments - 1) / kKernelMaxSegments);
  size_t next = 0;  // the stream offset the next datagram must carry
  for (const auto& w : writes)
    for (const auto& seg : Segment(DecodeVirtioNetHdr(w.data()),
                                   std::vector<uint8_t>(w.begin() + kVirtioNetHdrLen, w.end()))) {
      ASSERT_EQ(seg.size(), 28 + kPayload);
      for (size_t j = 0; j < kPayload; ++j)
        ASSERT_EQ(seg[28 + j], test::PayloadByte(next + j)) << next / kPayload;
      next += kPayload;
    }
  EXPECT_EQ(next, kCount * kPayload);
}

// Random batches of interleaved flows (TCP and UDP, IPv4 and IPv6, odd sizes, PSH and FIN, pure
// ACKs): whatever is merged cuts back into exactly the packets of each flow, in their order.
// Then the same batches with random bytes damaged, which must be planned and written safely.
TEST(Coalescer, RandomBatchesComeBackPacketForPacketPerFlow) {
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t packets = 0, writes = 0;
  for (int round = 0; round < 300; ++round) {
    struct Flow {
      PacketSpec spec;
      size_t gso, off = 0;
      uint32_t seq;
    };
    std::vector<Flow> flows(1 + pick(4));
    for (size_t f = 0; f < flows.size(); ++f) {
      Flow& fl = flows[f];
      fl.spec.v6 = pick(2);
      fl.spec.udp = pick(3) == 0;
      fl.spec.sport = static_cast<uint16_t>(40000 + f);
      if (!fl.spec.udp && pick(2)) fl.spec.tcp_options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
      fl.gso = 1 + pick(1400);
      fl.seq = static_cast<uint32_t>(rng());
    }
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<size_t> flow_of;
    const size_t n = 1 + pick(60);
    for (size_t i = 0; i < n; ++i) {
      size_t f = pick(flows.size());
      Flow& fl = flows[f];
      size_t len = pick(8) == 0 ? 1 + pick(fl.gso) : fl.gso;
      if (!fl.spec.udp && pick(10) == 0) len = 0;  // a pure ACK
      uint8_t flags = kAck | (pick(8) == 0 ? kPsh : 0) | (pick(30) == 0 ? kFin : 0);
      pkts.push_back(BuildPacket(fl.spec, len, fl.off, fl.seq, flags));
      fl.spec.ip_id++;
      fl.off += len;
      fl.seq += static_cast<uint32_t>(len);
      flow_of.push_back(f);
    }
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> want, got;
    for (size_t i = 0; i < n; ++i) want[flows[flow_of[i]].spec.sport].push_back(pkts[i]);

    Batch b(pkts);
    Coalescer c;
    c.Plan(b.spans, kHeadroom, CoalesceCaps{true, true});
    auto ws = Writes(c, b);
    packets += n;
    writes += ws.size();
    for (const auto& w : ws)
      for (auto& seg : Segment(DecodeVirtioNetHdr(w.data()),
                               std::vector<uint8_t>(w.begin() + kVirtioNetHdrLen, w.end()))) {
        size_t l4 = seg[0] >> 4 == 6 ? 40 : 20;
        got[static_cast<uint16_t>(test::Get16(seg, l4))].push_back(seg);
      }
    ASSERT_EQ(got, want) << "round " << round;

    // Damage: whatever comes out, nothing reads or writes outside the buffers (sanitizers).
    for (auto& p : pkts)
      for (size_t k = pick(4); k > 0; --k)
        p[pick(std::min<size_t>(p.size(), 80))] ^= static_cast<uint8_t>(1 + pick(255));
    Batch d(pkts);
    c.Plan(d.spans, kHeadroom, CoalesceCaps{true, true});
    for (const auto& w : Writes(c, d))
      (void)Segment(DecodeVirtioNetHdr(w.data()),
                    std::vector<uint8_t>(w.begin() + kVirtioNetHdrLen, w.end()));
  }
  EXPECT_LT(writes * 2, packets);  // the batches did merge, mostly
}

TEST(Checksum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  for (size_t start = 0; start < 4; ++start)
    for (size_t len = 0; len + start <= data.size(); ++len) {
      std::vector<uint8_t> part(data.begin() + static_cast<long>(start),
                                data.begin() + static_cast<long>(start + len));
      ASSERT_EQ(ChecksumAdd(data.data() + start, len), test::RefSum(part)) << start << " " << len;
    }
  // All ones stay all ones (no fold to zero), and the initial value is added.
  std::vector<uint8_t> ff(64, 0xff);
  EXPECT_EQ(ChecksumAdd(ff.data(), ff.size()), 0xffff);
  EXPECT_EQ(ChecksumAdd(data.data(), 2, 0x0100), static_cast<uint16_t>(0x0100 + (data[0] << 8 | data[1])));
}

}  // namespace
}  // namespace veltrane::wg
