// One peer status monitor pass over many configured peers, on a real raw ICMP socket: the time
// for the pass itself, the time until every probe has settled, and the process's threads
// before and during the pass. Run by health_monitor.sh inside the namespace it builds:
//   bench_health_monitor <device> <answering peers> <silent peers>
// Answering peers are 10.210.1.0 upwards, silent ones 10.210.8.0 upwards.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "health/path_mtu_watch.h"
#include "health/peer_monitor.h"
#include "health/peer_send_errors.h"
#include "health/prober.h"
#include "health/warnings.h"
#include "logging/logger.h"

using namespace veltrane;
using namespace std::chrono_literals;

namespace {

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

std::string Address(int base, int i) {
  return "10.210." + std::to_string(base + i / 256) + "." + std::to_string(i % 256);
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <device> <answering> <silent>\n", argv[0]);
    return 2;
  }
  const std::string device = argv[1];
  const int answering = std::atoi(argv[2]), silent = std::atoi(argv[3]);
  logging::VeltraneLogLevel = logging::kFatal;  // a line per probe is not what is measured

  std::vector<std::shared_ptr<tunnels::Peer>> peers;
  std::map<std::string, tunnels::WgPeer> wg;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < answering + silent; ++i) {
    tunnels::PeerData d;
    d.Name = "peer" + std::to_string(i);
    d.WgKey = "key" + std::to_string(i);
    d.VirtualIP = i < answering ? Address(1, i) : Address(8, i - answering);
    d.Status = std::string(tunnels::kPeerReady);
    peers.push_back(std::make_shared<tunnels::Peer>(std::move(d)));
    tunnels::WgPeer w;
    w.PublicKey = "key" + std::to_string(i);
    w.LastHandshakeTime = now - 5s;
    wg[w.PublicKey] = w;
  }

  health::ProbeSettings settings;
  settings.device = device;
  health::Prober prober(settings);
  health::Warnings warnings;
  // Every watch the daemon hands the monitor, so the pass costs what it costs there.
  health::PeerTrafficWatch traffic(warnings, 30s, 0ms);
  health::PeerSendErrorWatch sendErrors(warnings, 30s, 0ms);
  health::PathMtuWatch pathMtu(warnings, [] { return 1420; }, 0ms);
  health::PeerMonitor monitor(health::MonitorSources{[&] { return peers; }, [&] { return wg; }},
                              prober, 1h, {&traffic, &sendErrors, &pathMtu});
  const int before = Threads();

  const auto start = std::chrono::steady_clock::now();
  monitor.checkPeersStatus();
  const auto passEnd = std::chrono::steady_clock::now();
  const int during = Threads();
  const std::size_t open = prober.OpenProbes();
  const bool settled = prober.WaitSettled(10s);
  const auto end = std::chrono::steady_clock::now();

  std::int64_t ok = 0, failed = 0;
  for (const auto& p : peers) {
    p->Read([&](const tunnels::PeerData& d) {
      ok += d.PingSuccessCount;
      failed += d.PingFailedCount;
    });
  }
  std::printf("%-44s %8.1f\n",
              ("monitor pass, " + std::to_string(peers.size()) + " peers, ms").c_str(),
              Ms(passEnd - start));
  std::printf("%-44s %8.1f%s\n", "probes settled after the pass start, ms", Ms(end - start),
              settled ? "" : " (not all)");
  std::printf("%-44s %8zu\n", "probes open right after the pass", open);
  std::printf("%-44s %5lld / %lld\n", "probes answered / unanswered", static_cast<long long>(ok),
              static_cast<long long>(failed));
  std::printf("%-44s %5d / %d\n", "daemon threads before / during the pass", before, during);
  return settled && ok == answering && failed == silent ? 0 : 1;
}
