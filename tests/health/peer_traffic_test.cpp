// Stale peers from the counters of successive monitor passes, against a fake clock, and the
// monitor handing each pass's counters over.
#include "health/peer_traffic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "health/peer_monitor.h"
#include "health/warning_codes.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using Clock = PeerTrafficWatch::Clock;

const Clock::time_point kStart{std::chrono::hours(1)};

std::vector<std::string> Stale(const Warnings& w) {
  std::vector<std::string> out;
  for (const Warning& x : w.Snapshot(Clock::now() + 1h))
    if (x.code == kPeerStale) out.push_back(x.subject);
  std::sort(out.begin(), out.end());  // the registry orders by start, which may tie
  return out;
}

// Passes of one peer, 10 s apart, with a keepalive of 5 s: stale after 20 s of silence.
TEST(PeerTrafficWatch, StaleOnlyWhenConnectedSendingAndSilentPastACycle) {
  struct Pass {
    std::int64_t rx, tx;
    bool connected;
    bool stale;  // expected after the pass
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
  };
  const Case cases[] = {
      {"both ways", {{100, 100, true, false}, {200, 200, true, false}, {300, 300, true, false}, {400, 400, true, false}}},
      {"sending into silence", {{100, 100, true, false}, {100, 200, true, false}, {100, 300, true, false},
                                {100, 400, true, true}}},
      {"silent both ways (idle)", {{100, 100, true, false}, {100, 100, true, false}, {100, 100, true, false},
                                   {100, 100, true, false}}},
      {"silence reaching exactly the cycle", {{100, 100, true, false}, {100, 200, true, false},
                                               {100, 300, true, false}}},
      {"an answer clears it", {{100, 100, true, false}, {100, 200, true, false}, {100, 300, true, false},
                               {100, 400, true, true}, {150, 500, true, false}}},
      {"disconnected is not stale", {{100, 100, true, false}, {100, 200, true, false}, {100, 300, true, false},
                                     {100, 400, false, false}}},
      {"counters back to zero (peer replaced)", {{100, 100, true, false}, {100, 200, true, false},
                                                 {100, 300, true, false}, {0, 50, true, false}}},
  };
  for (const Case& c : cases) {
    Warnings warnings;
    PeerTrafficWatch watch(warnings, 5s, 0ms);
    ASSERT_EQ(watch.staleAfter(), 20s);
    Clock::time_point now = kStart;
    int n = 0;
    for (const Pass& p : c.passes) {
      watch.Pass({PeerTraffic{"web", p.rx, p.tx, p.connected}}, now);
      EXPECT_EQ(Stale(warnings), p.stale ? std::vector<std::string>{"web"} : std::vector<std::string>{})
          << c.name << ", pass " << n;
      now += 10s;
      ++n;
    }
  }
}

TEST(PeerTrafficWatch, OneWarningPerPeerAndAGonePeerLosesIt) {
  Warnings warnings;
  PeerTrafficWatch watch(warnings, 5s, 0ms);
  Clock::time_point now = kStart;
  for (int i = 0; i < 4; ++i, now += 10s) {
    watch.Pass({PeerTraffic{"web", 10, 100 + i, true}, PeerTraffic{"db", 10 + i, 100 + i, true},
                PeerTraffic{"mail", 10, 100 + i, true}},
               now);
  }
  EXPECT_EQ(Stale(warnings), (std::vector<std::string>{"mail", "web"}));
  const auto all = warnings.Snapshot(Clock::now() + 1h);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].severity, Severity::kWarning);
  EXPECT_TRUE(all[0].cutsConnectivity);
  EXPECT_NE(all[0].text.find("bytes sent and nothing received for 30 s"), std::string::npos) << all[0].text;

  watch.Pass({PeerTraffic{"web", 10, 200, true}}, now);  // mail and db left the table
  EXPECT_EQ(Stale(warnings), std::vector<std::string>{"web"});
}

TEST(PeerTrafficWatch, TheMonitorHandsOverWhatWireGuardCounts) {
  Warnings warnings;
  PeerTrafficWatch watch(warnings, 0s, 0ms);  // stale after 15 s of silence
  const auto kNow = std::chrono::system_clock::now();
  tunnels::PeerData d;
  d.Name = "web";
  d.WgKey = "K1";
  d.Status = std::string(tunnels::kPeerConnected);
  std::vector<std::shared_ptr<tunnels::Peer>> peers{std::make_shared<tunnels::Peer>(d)};
  std::map<std::string, tunnels::WgPeer> wg;
  wg["K1"].PublicKey = "K1";
  wg["K1"].LastHandshakeTime = kNow - 10s;
  wg["K1"].RxBytes = 5;
  struct : tunnels::PeerProber {
    void SendPing(const std::shared_ptr<tunnels::Peer>&) override {}
  } prober;
  PeerMonitor monitor(MonitorSources{[&] { return peers; }, [&] { return wg; }, [&] { return kNow; }}, prober, 1h,
                      {&watch});
  monitor.checkPeersStatus();
  wg["K1"].TxBytes = 64;
  // The monitor's passes use the real clock: the silence starts now and is not yet long.
  monitor.checkPeersStatus();
  EXPECT_TRUE(Stale(warnings).empty());
  // The same counters seen by a pass 16 s later make it stale.
  watch.Pass({PeerTraffic{"web", 5, 64, true}}, Clock::now() + 16s);
  EXPECT_EQ(Stale(warnings), std::vector<std::string>{"web"});
}

}  // namespace
}  // namespace veltrane::health
