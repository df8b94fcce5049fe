// Fuzzes the code that rewrites or answers inner packets for size: the TCP MSS clamp and the
// Fragmentation Needed / Packet Too Big writer. Input: two bytes of MTU, then the packet. The
// packet sits in a buffer of exactly its size, so a read past it is caught by the sanitizers.
// Checks beyond memory safety: the clamp changes at most the MSS value and the TCP checksum, and
// a changed packet still sums as it did (the checksum tracks the change); an answer stays within
// the IPv6 minimum MTU and its ICMP checksum verifies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/checksum.h"
#include "wireguard/icmp_too_big.h"
#include "wireguard/mss_clamp.h"

using namespace veltrane::wg;

namespace {
uint16_t Sum(const uint8_t* p, size_t n) { return ChecksumAdd(p, n); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mtu = data[0] << 8 | data[1];
  const size_t len = size - 2;
  std::unique_ptr<uint8_t[]> pkt(new uint8_t[len ? len : 1]);
  std::memcpy(pkt.get(), data + 2, len);

  (void)MaybeTcpSyn(pkt.get(), len);
  const uint16_t before = Sum(pkt.get(), len);
  if (ClampTcpMss(pkt.get(), len, MssForMtu(mtu, false), MssForMtu(mtu, true))) {
    size_t changed = 0;
    for (size_t i = 0; i < len; ++i) changed += pkt[i] != data[2 + i];
    if (changed > 4) std::abort();
    // The MSS and the checksum move together: the one's complement sum over the whole packet
    // is unchanged (up to the two forms of zero), so the TCP checksum still verifies.
    const uint16_t after = Sum(pkt.get(), len);
    if (after != before && !((after == 0 || after == 0xffff) && (before == 0 || before == 0xffff)))
      std::abort();
  }

  std::vector<uint8_t> out(kTooBigMaxSize);
  const size_t n = WriteTooBig(pkt.get(), len, mtu, out);
  if (n > kTooBigMaxSize) std::abort();
  if (n && (out[0] >> 4) == 4 && Sum(out.data() + 20, n - 20) != 0xffff) std::abort();
  return 0;
}
