// The peer status monitor against an injected clock, WireGuard listing and prober.
#include "health/peer_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "health/warnings.h"
#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using tunnels::Peer;
using tunnels::PeerData;
using tunnels::WgPeer;
using SysClock = std::chrono::system_clock;

// A fixed time some 56 years after the epoch. Handshake ages are counted back from it, so results
// do not depend on the real clock or on how long a test takes.
const SysClock::time_point kNow = SysClock::time_point{} + std::chrono::hours(24 * 365 * 56);

// Stands in for the real pings and notes the name of each peer that would have been probed. The
// lock lets a monitor running on its own thread record while the test reads.
struct RecordingProber : tunnels::PeerProber {
  std::mutex mu;  // guards probed
  std::vector<std::string> probed;
  void SendPing(const std::shared_ptr<Peer>& peer) override {
    std::lock_guard lk(mu);
    probed.push_back(peer->Name());
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Reading also empties the list, so each call returns just the pings since the one before.
    return std::exchange(probed, {});
  }
};

std::shared_ptr<Peer> MakePeer(const std::string& name, const std::string& key,
                               std::string_view status) {
  PeerData d;
  d.Name = name;
  d.WgKey = key;
  d.Status = std::string(status);
  return std::make_shared<Peer>(std::move(d));
}

// Builds one entry as WireGuard would report it. An age of 10s puts the handshake at kNow - 10 s,
// a negative age puts it in the future, and no age leaves the handshake time at its default, which
// stands for no handshake so far.
WgPeer Listing(const std::string& key, std::optional<std::chrono::seconds> age, std::int64_t rx = 0,
               std::int64_t tx = 0) {
  WgPeer w;
  w.PublicKey = key;
  w.RxBytes = rx;
  w.TxBytes = tx;
  if (age) w.LastHandshakeTime = kNow - *age;
  return w;
}

// Member order matters here: the monitor comes last, so everything it refers to is built before it
// and destroyed after it. Its sources capture this and read peers and wg at each pass, so a test
// changes what the monitor sees by assigning to those members. The monitor is not started; tests
// call checkPeersStatus themselves, and the 1h interval plays no part.
struct Fixture {
  std::vector<std::shared_ptr<Peer>> peers;
  std::map<std::string, WgPeer> wg;
  RecordingProber prober;
  Warnings warnings;
  PeerTrafficWatch traffic{warnings, 30s, 0ms};
  PeerMonitor monitor{
      MonitorSources{[this] { return peers; }, [this] { return wg; }, [] { return kNow; }}, prober,
      1h, {&traffic}};
};

// A handshake aged 0 to 249 s makes the peer Connected and has it probed, whatever its status was.
// From 250 s on, in the future or absent, it becomes Disconnected and is not probed. The log line
// appears just for the step into Disconnected, so a peer already there stays silent.
TEST(PeerStatusUpdate, StatusTable) {
  const std::optional<std::chrono::seconds> never;
  struct Case {
    std::optional<std::chrono::seconds> age;
    std::string_view from, to;
    bool logged, probed;
  };
  const Case cases[] = {
      {0s, tunnels::kPeerReady, tunnels::kPeerConnected, false, true},
      {0s, tunnels::kPeerConnected, tunnels::kPeerConnected, false, true},
      {0s, tunnels::kPeerDisconnected, tunnels::kPeerConnected, false, true},
      {249s, tunnels::kPeerReady, tunnels::kPeerConnected, false, true},
      {249s, tunnels::kPeerConnected, tunnels::kPeerConnected, false, true},
      {249s, tunnels::kPeerDisconnected, tunnels::kPeerConnected, false, true},
      {250s, tunnels::kPeerReady, tunnels::kPeerDisconnected, true, false},
      {250s, tunnels::kPeerConnected, tunnels::kPeerDisconnected, true, false},
      {250s, tunnels::kPeerDisconnected, tunnels::kPeerDisconnected, false, false},
      {-1s, tunnels::kPeerReady, tunnels::kPeerDisconnected, true, false},
      {-1s, tunnels::kPeerConnected, tunnels::kPeerDisconnected, true, false},
      {-1s, tunnels::kPeerDisconnected, tunnels::kPeerDisconnected, false, false},
      {never, tunnels::kPeerReady, tunnels::kPeerDisconnected, true, false},
      {never, tunnels::kPeerConnected, tunnels::kPeerDisconnected, true, false},
      {never, tunnels::kPeerDisconnected, tunnels::kPeerDisconnected, false, false},
  };
  for (const Case& c : cases) {
    const std::string label =
        std::string(c.from) + " age " + (c.age ? std::to_string(c.age->count()) : "never");
    // A new fixture for each row keeps statuses, pings and counters from one row out of the next.
    Fixture f;
    f.peers = {MakePeer("web", "K1", c.from)};
    f.wg["K1"] = Listing("K1", c.age, 1234, 5678);
    LogCapture log;
    f.monitor.checkPeersStatus();
    const PeerData d = f.peers[0]->Snapshot();
    EXPECT_EQ(d.Status, c.to) << label;
    // The counters and handshake time are copied from the listing in each row, including those
    // that end Disconnected.
    EXPECT_EQ(d.RxBytes, 1234) << label;
    EXPECT_EQ(d.TxBytes, 5678) << label;
    EXPECT_EQ(d.LastHandshakeTime, f.wg["K1"].LastHandshakeTime) << label;
    EXPECT_EQ(f.prober.take(),
              c.probed ? std::vector<std::string>{"web"} : std::vector<std::string>{})
        << label;
    // This text names the change to Disconnected, so rows that end Connected check that it is
    // absent.
    const std::string line = "INFO: peerStatusUpdate: web status " + std::string(c.from) +
                             " change to Peer Disconnected handshake ";
    EXPECT_EQ(log.contains(line), c.logged) << label << "\n" << log.text();
    // A change writes exactly ChangeStatus's own line besides.
    const bool changed = c.from != c.to;
    EXPECT_EQ(log.contains("Peer web status changed from " + std::string(c.from) + " to " +
                           std::string(c.to)),
              changed)
        << label;
    // Ages are logged as plain seconds, so the future handshake reads as -1 secs ago. For a peer
    // without a handshake just the start of the line, checked above, is compared.
    if (c.logged && c.age) {
      EXPECT_TRUE(log.contains("handshake " + std::to_string(c.age->count()) + " secs ago\n"));
    }
  }
}

// Three peers go through one pass: K1 is listed with a fresh handshake, K2 is not listed at all,
// and K3 is listed but already being terminated. Only the first may change.
TEST(CheckPeersStatus, LeavesPeersWireGuardDoesNotKnowAndPeersBeingEnded) {
  Fixture f;
  auto known = MakePeer("known", "K1", tunnels::kPeerReady);
  auto unknown = MakePeer("unknown", "K2", tunnels::kPeerReady);
  // A non-zero marker: if the pass wrote empty counters for an unlisted peer, the 99 would be
  // lost.
  unknown->Update([](PeerData& d) { d.RxBytes = 99; });
  auto ending = MakePeer("ending", "K3", tunnels::kPeerConnected);
  ASSERT_TRUE(ending->BeginTermination());
  f.peers = {known, unknown, ending};
  f.wg["K1"] = Listing("K1", 10s, 5, 6);
  // 400 s is past the 250 s limit and would turn a Connected peer into a Disconnected one. That
  // the status holds, and that RxBytes stays 0 rather than 7, shows the ending peer was skipped.
  f.wg["K3"] = Listing("K3", 400s, 7, 8);
  f.monitor.checkPeersStatus();
  EXPECT_EQ(known->Status(), tunnels::kPeerConnected);
  EXPECT_EQ(unknown->Status(), tunnels::kPeerReady);
  EXPECT_EQ(unknown->Snapshot().RxBytes, 99);
  EXPECT_EQ(ending->Status(), tunnels::kPeerConnected);
  EXPECT_EQ(ending->Snapshot().RxBytes, 0);
  EXPECT_EQ(f.prober.take(), std::vector<std::string>{"known"});

  // WireGuard unreadable: an empty listing changes nothing.
  f.wg.clear();
  // Put back to Ready so that either outcome of a status update would show: Connected or
  // Disconnected would both differ from it.
  known->Update([](PeerData& d) { d.Status = std::string(tunnels::kPeerReady); });
  f.monitor.checkPeersStatus();
  EXPECT_EQ(known->Status(), tunnels::kPeerReady);
  EXPECT_TRUE(f.prober.take().empty());
}

TEST(CheckPeersStatus, DisconnectedPeerIsLoggedOnceThenReconnects) {
  Fixture f;
  f.peers = {MakePeer("web", "K1", tunnels::kPeerReady)};
  f.wg["K1"] = Listing("K1", std::nullopt);
  LogCapture log;
  // The first pass moves the peer from Ready to Disconnected and logs it. The second finds it
  // Disconnected already and must add nothing.
  f.monitor.checkPeersStatus();
  f.monitor.checkPeersStatus();
  const std::string text = log.text();
  const std::string line = "peerStatusUpdate: web status";
  ASSERT_NE(text.find(line), std::string::npos);
  // Searches again from one character past the first hit, so a second copy of the line anywhere
  // later in the log would be found.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
  f.wg["K1"] = Listing("K1", 3s);
  f.monitor.checkPeersStatus();
  EXPECT_EQ(f.peers[0]->Status(), tunnels::kPeerConnected);
  // A single entry covers all three passes: the two without a handshake sent no ping, and the one
  // with a 3 s old handshake sent one.
  EXPECT_EQ(f.prober.take(), std::vector<std::string>{"web"});
}

TEST(PeersStatusTask, PassesComeEveryInterval) {
  // Counts passes through the WireGuard listing, which the monitor asks for from its own task;
  // atomic because the test thread reads it meanwhile.
  std::atomic<int> listings{0};
  RecordingProber prober;
  Warnings warnings;
  PeerTrafficWatch traffic{warnings, 30s, 0ms};
  {
    PeerMonitor monitor(MonitorSources{[] { return std::vector<std::shared_ptr<Peer>>{}; },
                                       [&] {
                                         ++listings;
                                         return std::map<std::string, WgPeer>{};
                                       }},
                        prober, 200ms, {&traffic});
    monitor.Start();
    // 20 ms is well inside the 200 ms interval, so a listing seen by now would mean a pass ran
    // right at the start.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listings.load(), 0);  // the first pass comes one interval after the start
    while (listings.load() < 3) std::this_thread::sleep_for(5ms);
  }  // the destructor ends the task
  const int seen = listings.load();
  // 450 ms spans more than two intervals, so a task that outlived the destructor would have raised
  // the count.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(listings.load(), seen);
}

}  // namespace
}  // namespace veltrane::health
