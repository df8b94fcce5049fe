// The path toward a peer from the counters of successive monitor passes, against a fake clock:
// sends that fail (peer-send-errors) and a path MTU too small for the tunnel (path-mtu-low);
// and the monitor handing over what WireGuard's listing says of both.
#include <gtest/gtest.h>

#include <algorithm>

#include "health/path_mtu_watch.h"
#include "health/peer_monitor.h"
#include "health/peer_send_errors.h"
#include "health/warning_codes.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using Clock = PeerPassWatch::Clock;

// A fixed base for the fake clock, an hour past its epoch; passes are placed at offsets from it,
// so no test has to sleep.
const Clock::time_point kStart{std::chrono::hours(1)};

// Picks the warnings with one code, as they stand an hour after the real time rather than at the
// fake times given to the passes. Sorting by subject makes the order predictable, so a test can
// index the result: db comes before web.
std::vector<Warning> Standing(const Warnings& w, std::string_view code) {
  std::vector<Warning> out;
  for (const Warning& x : w.Snapshot(Clock::now() + 1h))
    if (x.code == code) out.push_back(x);
  std::sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) { return a.subject < b.subject; });
  return out;
}

std::vector<std::string> Subjects(const Warnings& w, std::string_view code) {
  std::vector<std::string> out;
  for (const Warning& x : Standing(w, code)) out.push_back(x.subject);
  return out;
}

// One peer's counters as the monitor would hand them to a watch. The peer is marked connected, and
// a path MTU of 0 means it has not been learnt.
PeerTraffic Traffic(std::string name, std::int64_t rx, std::int64_t tx, std::int64_t failures,
                    std::int64_t pathMtu = 0, std::string endpoint = "10.99.0.2:51820") {
  PeerTraffic p;
  p.name = std::move(name);
  p.rxBytes = rx;
  p.txBytes = tx;
  p.connected = true;
  p.endpoint = std::move(endpoint);
  p.sendFailures = failures;
  p.pathMtu = pathMtu;
  return p;
}

// Passes of one peer, 10 s apart, with a keepalive of 5 s: quiet after 20 s without a failure.
TEST(PeerSendErrorWatch, StandsWhileFailuresRiseAndClearsOnceTrafficPassesOrAllIsQuiet) {
  // The counters are running totals, not amounts per pass; the watch has to compare each pass with
  // the one before.
  struct Pass {
    std::int64_t rx, tx, failures;
    bool raised;  // expected after the pass
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
  };
  // The first pass only sets the baseline, so 40 earlier failures raise nothing. After that a rise
  // in failures raises the warning, and a rise in tx without new failures clears it (100 to 164),
  // while a rise in rx does not (100 to 132). In the quiet case the failure comes at 10 s, the
  // warning still stands at 20 s, and it clears at 30 s, exactly 20 s after the failure.
  const Case cases[] = {
      {"no failure", {{100, 100, 0, false}, {200, 200, 0, false}, {300, 300, 0, false}}},
      {"failures before the first pass are no news", {{100, 100, 40, false}, {200, 200, 40, false}}},
      {"failing sends", {{100, 100, 0, false}, {100, 100, 3, true}, {100, 100, 6, true}, {100, 100, 9, true}}},
      {"a pass without a new failure and nothing through holds it",
       {{100, 100, 0, false}, {100, 100, 3, true}, {100, 100, 3, true}}},
      {"sent again: cleared", {{100, 100, 0, false}, {100, 100, 3, true}, {100, 164, 3, false}}},
      {"received only: held (what comes back says nothing of our sends)",
       {{100, 100, 0, false}, {100, 100, 3, true}, {132, 100, 3, true}}},
      {"quiet for the handshake cycle: cleared",
       {{100, 100, 0, false}, {100, 100, 3, true}, {100, 100, 3, true}, {100, 100, 3, false}}},
      {"failures and traffic in one pass: raised", {{100, 100, 0, false}, {200, 200, 2, true}}},
      {"counters back to zero (peer replaced): cleared", {{100, 100, 0, false}, {100, 100, 3, true}, {0, 0, 0, false}}},
      {"raised again after clearing",
       {{100, 100, 0, false}, {100, 100, 3, true}, {100, 164, 3, false}, {100, 164, 5, true}}},
  };
  for (const Case& c : cases) {
    // Each case has its own registry and watch, so its first pass is a true baseline.
    Warnings warnings;
    PeerSendErrorWatch watch(warnings, 5s, 0ms);
    Clock::time_point now = kStart;
    int n = 0;
    for (const Pass& p : c.passes) {
      watch.Pass({Traffic("web", p.rx, p.tx, p.failures)}, now);
      EXPECT_EQ(Subjects(warnings, kPeerSendErrors), p.raised ? std::vector<std::string>{"web"} : std::vector<std::string>{})
          << c.name << ", pass " << n;
      now += 10s;
      ++n;
    }
  }
}

// The number in the text is the total since the warning was raised, not the last pass's share: web
// goes 0, 4, 7 and the text says 7. db has no new failure in the third pass, but nothing was sent
// either and only 10 s have gone by, so its warning stands.
TEST(PeerSendErrorWatch, SaysHowManyFailedTowardWhichEndpointAndAGonePeerLosesIt) {
  Warnings warnings;
  PeerSendErrorWatch watch(warnings, 5s, 0ms);
  watch.Pass({Traffic("web", 1, 1, 0), Traffic("db", 1, 1, 0, 0, "[fd00::2]:51820")}, kStart);
  watch.Pass({Traffic("web", 1, 1, 4), Traffic("db", 1, 1, 2, 0, "[fd00::2]:51820")}, kStart + 10s);
  watch.Pass({Traffic("web", 1, 1, 7), Traffic("db", 1, 1, 2, 0, "[fd00::2]:51820")}, kStart + 20s);
  const auto standing = Standing(warnings, kPeerSendErrors);
  // A hard stop, because the checks below index both entries.
  ASSERT_EQ(standing.size(), 2u);
  EXPECT_EQ(standing[0].subject, "db");
  EXPECT_EQ(standing[1].text,
            "peer web: 7 datagrams to its endpoint 10.99.0.2:51820 could not be sent; the log names the error");
  EXPECT_EQ(standing[1].severity, Severity::kWarning);
  EXPECT_TRUE(standing[1].cutsConnectivity);

  // A peer absent from a pass loses its warning at once, without waiting for the quiet time; web
  // failed again and keeps its own.
  watch.Pass({Traffic("web", 1, 1, 9)}, kStart + 30s);  // db left the table
  EXPECT_EQ(Subjects(warnings, kPeerSendErrors), std::vector<std::string>{"web"});
}

TEST(PathMtuWatch, TheTunnelMtuPlusTheOuterHeadersMustFit) {
  // Over IPv4 the outer headers take 60 bytes: 20 for IP, 8 for UDP and 32 for WireGuard. IPv6's
  // header is 20 bytes longer, which makes 80, so 1420 needs 1480 or 1500.
  EXPECT_EQ(PathMtuNeeded(1420, false), 1480);
  EXPECT_EQ(PathMtuNeeded(1420, true), 1500);
  EXPECT_EQ(PathMtuNeeded(1280, false), 1340);
  EXPECT_EQ(PathMtuNeeded(9000, true), 9080);
  struct Case {
    int tunnelMtu;
    const char* endpoint;
    std::int64_t pathMtu;
    bool low;
  };
  const Case cases[] = {
      {1420, "10.99.0.2:51820", 1500, false},   // a plain Ethernet path
      {1420, "10.99.0.2:51820", 1480, false},   // exactly enough
      {1420, "10.99.0.2:51820", 1479, true},
      {1420, "10.99.0.2:51820", 1280, true},
      {1420, "[fd00::2]:51820", 1500, false},   // IPv6 needs 20 more: still exactly enough
      {1420, "[fd00::2]:51820", 1499, true},
      {1420, "[fd00::2]:51820", 1480, true},
      {1280, "10.99.0.2:51820", 1340, false},
      {1280, "[fd00::2]:51820", 1340, true},
      {9000, "10.99.0.2:51820", 1500, true},    // a jumbo tunnel over an Ethernet path
      {9000, "10.99.0.2:51820", 9000, true},
      {9000, "[fd00::2]:51820", 9080, false},
      {1420, "10.99.0.2:51820", 0, false},      // not learnt: nothing to say
      {0, "10.99.0.2:51820", 1280, false},      // the tunnel MTU unknown: nothing to say
  };
  for (const Case& c : cases) {
    Warnings warnings;
    // The tunnel MTU is given as a function rather than a number, so the watch can pick up a
    // change made while it exists, as the next test does.
    PathMtuWatch watch(warnings, [&] { return c.tunnelMtu; }, 0ms);
    watch.Pass({Traffic("web", 0, 0, 0, c.pathMtu, c.endpoint)}, kStart);
    EXPECT_EQ(Subjects(warnings, kPathMtuLow), c.low ? std::vector<std::string>{"web"} : std::vector<std::string>{})
        << c.tunnelMtu << " " << c.endpoint << " " << c.pathMtu;
  }
}

TEST(PathMtuWatch, StandsUntilThePathRecoversOrThePeerGoes) {
  Warnings warnings;
  int tunnelMtu = 1420;
  PathMtuWatch watch(warnings, [&] { return tunnelMtu; }, 0ms);
  // Both need 1420 + 60 = 1480: web's 1300 falls short, db's 1500 fits.
  watch.Pass({Traffic("web", 0, 0, 0, 1300), Traffic("db", 0, 0, 0, 1500)}, kStart);
  EXPECT_EQ(Subjects(warnings, kPathMtuLow), std::vector<std::string>{"web"});
  const auto w = Standing(warnings, kPathMtuLow);
  EXPECT_EQ(w[0].severity, Severity::kWarning);
  // Unlike a send error, a low path MTU is not marked as cutting connectivity.
  EXPECT_FALSE(w[0].cutsConnectivity);
  EXPECT_NE(w[0].text.find("path MTU toward 10.99.0.2:51820 is 1300 bytes, below the 1480 bytes a 1420-byte"),
            std::string::npos)
      << w[0].text;

  watch.Pass({Traffic("web", 0, 0, 0, 1500), Traffic("db", 0, 0, 0, 1500)}, kStart + 10s);
  EXPECT_TRUE(Subjects(warnings, kPathMtuLow).empty()) << "the path recovered";

  // The need becomes 1460 + 60 = 1520, more than the 1500 either path offers, so both peers are
  // warned of although their paths did not change.
  tunnelMtu = 1460;  // the operator raised the tunnel's MTU past what the paths carry
  watch.Pass({Traffic("web", 0, 0, 0, 1500), Traffic("db", 0, 0, 0, 1500)}, kStart + 20s);
  EXPECT_EQ(Subjects(warnings, kPathMtuLow), (std::vector<std::string>{"db", "web"}));
  // Two ways of clearing in one pass: db is absent from the list, and web's path MTU is 0, so
  // there is nothing left to compare.
  watch.Pass({Traffic("web", 0, 0, 0, 0)}, kStart + 30s);  // db gone, web's path no longer known
  EXPECT_TRUE(Subjects(warnings, kPathMtuLow).empty());
}

TEST(PeerPassWatches, TheMonitorHandsOverEndpointFailuresAndPathMtu) {
  // Keeps just the latest pass. Two of them are registered, to show that the monitor serves each
  // watch in its list and not just the first.
  struct Recorder : PeerPassWatch {
    std::vector<PeerTraffic> seen;
    void Pass(const std::vector<PeerTraffic>& peers, Clock::time_point) override { seen = peers; }
  } first, second;
  const auto kNow = std::chrono::system_clock::now();
  tunnels::PeerData d;
  d.Name = "web";
  d.WgKey = "K1";
  d.Status = std::string(tunnels::kPeerConnected);
  std::vector<std::shared_ptr<tunnels::Peer>> peers{std::make_shared<tunnels::Peer>(d)};
  std::map<std::string, tunnels::WgPeer> wg;
  wg["K1"].PublicKey = "K1";
  wg["K1"].Endpoint = "[fd00::2]:51820";
  wg["K1"].SendFailures = 12;
  wg["K1"].PathMtu = 1400;
  // Recent enough for the pass to keep the peer Connected.
  wg["K1"].LastHandshakeTime = kNow - 10s;
  // A Connected peer is probed during the pass, so the monitor needs a prober even here, where the
  // pings do not matter.
  struct : tunnels::PeerProber {
    void SendPing(const std::shared_ptr<tunnels::Peer>&) override {}
  } prober;
  // The monitor is given pointers to the recorders, and the lambdas refer to locals, so all of
  // these are declared before it and outlive it.
  PeerMonitor monitor(MonitorSources{[&] { return peers; }, [&] { return wg; }, [&] { return kNow; }}, prober, 1h, {&first, &second});
  monitor.checkPeersStatus();
  for (const Recorder* r : {&first, &second}) {
    // Stops before the indexing below if a watch was not called or got an empty list.
    ASSERT_EQ(r->seen.size(), 1u);
    EXPECT_EQ(r->seen[0].endpoint, "[fd00::2]:51820");
    EXPECT_EQ(r->seen[0].sendFailures, 12);
    EXPECT_EQ(r->seen[0].pathMtu, 1400);
  }
}

}  // namespace
}  // namespace veltrane::health
