// Two devices over the in-memory network: packets per second through the whole pipeline
// (TUN read, routing, batching, encryption on the workers, in-order send, decryption, checks,
// TUN write). It measures the device's own overhead, without any system call. The second
// argument installs the packet trace on both devices with the log at the info level, as the
// daemon runs by default: its cost must stay within noise of the line without it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "packettrace/packet_log.h"
#include "wireguard/device.h"
#include "wireguard/keys.h"
#include "wireguard/memory_bind.h"
#include "wireguard/memory_tun.h"
#include "wireguard/uapi.h"

namespace veltrane::wg {
namespace {

std::vector<uint8_t> Packet(size_t len) {
  std::vector<uint8_t> p(len, 0x33);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[9] = 17;
  uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

void BM_DevicePipeline(benchmark::State& state) {
  auto net = std::make_shared<MemoryNetwork>();
  auto ta = std::make_unique<MemoryTun>(), tb = std::make_unique<MemoryTun>();
  MemoryTun *a_tun = ta.get(), *b_tun = tb.get();
  std::atomic<int> log_level{3};  // info: the trace stays quiet
  packettrace::PacketTrace trace(log_level, 7, [](std::string_view) {});
  DeviceOptions options;
  if (state.range(1)) options.trace = &trace;
  Device a(std::move(ta), std::make_unique<MemoryBind>(net, IpAddr::V4(192, 0, 2, 1)), options);
  Device b(std::move(tb), std::make_unique<MemoryBind>(net, IpAddr::V4(192, 0, 2, 2)), options);
  Key ka = GeneratePrivateKey(), kb = GeneratePrivateKey();
  DeviceConfig ca, cb;
  ParseUapiSet("private_key=" + KeyToHex(ka) + "\nlisten_port=1\npublic_key=" + KeyToHex(PublicKeyOf(kb)) +
                   "\nendpoint=192.0.2.2:2\nallowed_ip=10.0.0.2/32\n", &ca);
  ParseUapiSet("private_key=" + KeyToHex(kb) + "\nlisten_port=2\npublic_key=" + KeyToHex(PublicKeyOf(ka)) +
                   "\nallowed_ip=10.0.0.1/32\n", &cb);
  a.Apply(ca);
  b.Apply(cb);
  const size_t len = static_cast<size_t>(state.range(0));
  const auto pkt = Packet(len);
  a_tun->Inject(pkt);
  b_tun->Take(std::chrono::seconds(5));  // handshake done
  const int burst = 64;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) a_tun->Inject(pkt);
    for (int i = 0; i < burst; ++i)
      if (!b_tun->Take(std::chrono::seconds(5))) state.SkipWithError("packet lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst * len));
}
BENCHMARK(BM_DevicePipeline)
    ->ArgNames({"", "trace"})
    ->Args({1420, 0})
    ->Args({1420, 1})
    ->UseRealTime();

}  // namespace
}  // namespace veltrane::wg
