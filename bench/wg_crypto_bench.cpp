// Micro-benchmarks: transport encryption, handshake cost, replay window, allowed-IPs lookup.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace veltrane::wg {
namespace {

void BM_TransportSeal(benchmark::State& state) {
  Key key;
  RandomBytes(key);
  TransportKey tk(key);
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16, 0x42);
  uint64_t counter = 0;
  for (auto _ : state) {
    tk.Seal(buf.data(), counter++, buf.data(), len);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_TransportSeal)->Arg(64)->Arg(1420)->Arg(9000);

// Out of place, so that no copy of the message is timed with it (the data path opens in place,
// at the same cost).
void BM_TransportOpen(benchmark::State& state) {
  Key key;
  RandomBytes(key);
  TransportKey tk(key);
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(len + 16, 0x42), buf(len);
  tk.Seal(sealed.data(), 7, sealed.data(), len);
  for (auto _ : state) {
    bool ok = tk.Open(buf.data(), 7, sealed.data(), sealed.size());
    if (!ok) state.SkipWithError("a sealed message did not open");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_TransportOpen)->Arg(64)->Arg(1420)->Arg(9000);

void BM_X25519(benchmark::State& state) {
  Key a = GeneratePrivateKey(), pub = PublicKeyOf(GeneratePrivateKey()), shared;
  for (auto _ : state) benchmark::DoNotOptimize(X25519(shared, a, pub));
}
BENCHMARK(BM_X25519);

void BM_HandshakeRoundTrip(benchmark::State& state) {
  StaticIdentity i, r;
  for (StaticIdentity* id : {&i, &r}) {
    id->private_key = GeneratePrivateKey();
    id->public_key = PublicKeyOf(id->private_key);
    id->has_key = true;
  }
  Handshake hi, hr;
  hi.remote_static = r.public_key;
  hr.remote_static = i.public_key;
  PrecomputeStaticStatic(hi, i);
  PrecomputeStaticStatic(hr, r);
  int64_t t = 1;
  for (auto _ : state) {
    uint8_t init[kInitiationSize], resp[kResponseSize];
    CreateInitiation(hi, i, 1, MakeTai64n(t, 0), init);
    InitiationScan scan;
    ScanInitiation(r, init, &scan);
    AcceptInitiation(hr, scan, Nanos(t * 1'000'000'000));
    CreateResponse(hr, 2, resp);
    ConsumeResponse(hi, i, resp);
    SessionKeys a, b;
    DeriveSession(hi, &a);
    DeriveSession(hr, &b);
    ++t;
  }
}
BENCHMARK(BM_HandshakeRoundTrip);

void BM_ReplayInOrder(benchmark::State& state) {
  ReplayWindow w;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w.Accept(c++));
}
BENCHMARK(BM_ReplayInOrder);

void BM_ReplayReordered(benchmark::State& state) {
  ReplayWindow w;
  std::mt19937_64 rng(1);
  std::vector<uint64_t> seq(1 << 16);
  for (size_t k = 0; k < seq.size(); ++k) seq[k] = k + rng() % 512;  // reordered by up to 512
  size_t k = 0;
  uint64_t base = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.Accept(base + seq[k]));
    if (++k == seq.size()) k = 0, base += seq.size() + 1024;
  }
}
BENCHMARK(BM_ReplayReordered);

void BM_AllowedIpsLookup(benchmark::State& state) {
  AllowedIps t;
  std::mt19937 rng(3);
  const int peers = static_cast<int>(state.range(0));
  for (int p = 0; p < peers; ++p) {
    IpPrefix pre;
    pre.addr = IpAddr::V4(10, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 0);
    pre.bits = 24;
    t.Insert(pre, reinterpret_cast<Peer*>(static_cast<uintptr_t>(16 * (p + 1))));
  }
  std::vector<IpAddr> queries(4096);
  for (auto& q : queries) q = IpAddr::V4(10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), 9);
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.Lookup(queries[k++ & 4095]));
}
BENCHMARK(BM_AllowedIpsLookup)->Arg(16)->Arg(1024);

}  // namespace
}  // namespace veltrane::wg
