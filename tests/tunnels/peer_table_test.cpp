// The peer table: the three ending operations, the stale-peer cleaner, status reports to the
// controller (also without a connection), and consistent reads of a peer under concurrent writes.
#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "core/notifications.h"
#include "fixture.h"
#include "logging/logger.h"
#include "tunnels/api_peer.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels::testing {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Fills the peer through Update rather than ChangeStatus, so giving it a status sends no report:
// the first StatusReportTest case counts exactly one message after its own ChangeStatus. Adding a
// name that already exists puts a new peer in the table, while a caller that kept the earlier
// pointer still holds the earlier peer.
std::shared_ptr<Peer> AddPeer(Tunnels& m, const std::string& name, const std::string& key, const std::string& vip,
                              std::string_view status = kPeerConnected) {
  auto p = peerNew(m, name, key);
  p->Update([&](PeerData& d) {
    d.VirtualIP = vip;
    d.Status = std::string(status);
  });
  return p;
}

class PeerTableTest : public TunnelsTest {};

TEST_F(PeerTableTest, PeerNewStartsNotReadyWithAFreshProbeTime) {
  auto before = std::chrono::system_clock::now();
  auto p = peerNew(module(), "svc", "key");
  PeerData d = p->Snapshot();
  EXPECT_EQ(d.Status, kPeerNotReady);
  EXPECT_EQ(d.WgKey, "key");
  // The stale check measures age from this time. A peer left at the clock's epoch would be past
  // any ordinary timeout as soon as it became connected, before a first probe could succeed.
  EXPECT_GE(d.LastSuccessPingTime, before);
  EXPECT_EQ(peerGet(module(), "svc"), p);
  EXPECT_EQ(peerGet(module(), "other"), nullptr);
}

// `explain` says since when a peer is down: the time of the last change, not of the last write.
TEST_F(PeerTableTest, StatusSinceMovesOnlyWhenTheStatusChanges) {
  auto before = std::chrono::system_clock::now();
  auto p = peerNew(module(), "svc", "key");
  EXPECT_GE(p->Snapshot().StatusSince, before);
  // An hour in the past tells the two outcomes apart: a repeated status must leave exactly this
  // value, and a real change must move it to `before` or later.
  const auto past = before - 1h;
  p->Update([&](PeerData& d) { d.StatusSince = past; });
  p->ChangeStatus(kPeerNotReady);  // the same status again
  EXPECT_EQ(p->Snapshot().StatusSince, past);
  p->ChangeStatus(kPeerDisconnected);
  EXPECT_GE(p->Snapshot().StatusSince, before);
}

TEST_F(PeerTableTest, TerminateEndsOnePeerInOrderAndRemovesIt) {
  auto a = AddPeer(module(), "a", "ka", "100.64.0.1");
  AddPeer(module(), "b", "kb", "100.64.0.2");
  a->Terminate();
  // The down script runs while the WireGuard peer still exists, then the peer is removed. No
  // removeGatewayRoutes is recorded here; the two operations that end several peers add that call
  // after each peer.
  EXPECT_EQ(recorder_.Calls(), (Calls{"downScript:a", "removePeer:a"}));
  EXPECT_EQ(a->Status(), kPeerTerminated);
  EXPECT_EQ(peerGet(module(), "a"), nullptr);
  EXPECT_NE(peerGet(module(), "b"), nullptr);
  EXPECT_TRUE(log_.contains("Peer a terminated. Sending message to controller..."));
  EXPECT_TRUE(log_.contains("Peer a status changed from Peer Connected to Peer Terminated"));
}

TEST_F(PeerTableTest, TerminateLeavesANewerPeerOfTheSameNameAndRunsOnlyOnce) {
  auto old = AddPeer(module(), "a", "k1", "100.64.0.1");
  // The table now finds only `fresh` under "a", but `old` is still held by its pointer and can be
  // ended. Its Terminate must compare the peer itself and not just the name, or it would take the
  // newer one out of the table.
  auto fresh = AddPeer(module(), "a", "k2", "100.64.0.1");  // new peer information replaced it
  old->Terminate();
  EXPECT_EQ(peerGet(module(), "a"), fresh);
  fresh->Terminate();
  fresh->Terminate();  // a second ending (another task) runs nothing again
  // The first pair of calls belongs to `old`, which still runs its own ending although it was
  // replaced. The second pair belongs to `fresh`, whose repeated Terminate adds nothing.
  EXPECT_EQ(recorder_.Calls(), (Calls{"downScript:a", "removePeer:a", "downScript:a", "removePeer:a"}));
  EXPECT_EQ(peerGet(module(), "a"), nullptr);
}

TEST_F(PeerTableTest, TerminatePeersFromAdapterEndsOnlyThatKeysPeersAndTheirRules) {
  AddPeer(module(), "a", "adapter-key", "100.64.0.1");
  AddPeer(module(), "b", "other-key", "100.64.0.2");
  AddPeer(module(), "c", "adapter-key", "100.64.0.3");
  TerminatePeersFromAdapter(module(), "adapter-key");
  // Each peer's three steps finish before the next peer starts, and gateway rules are removed by
  // virtual IP, not by name. Nothing is recorded for b, whose key differs.
  EXPECT_EQ(recorder_.Calls(), (Calls{"downScript:a", "removePeer:a", "removeGatewayRoutes:100.64.0.1",
                                      "downScript:c", "removePeer:c", "removeGatewayRoutes:100.64.0.3"}));
  ASSERT_EQ(PeerList(module()).size(), 1u);
  EXPECT_EQ(PeerList(module())[0]->Name(), "b");
  std::string text = log_.text();
  auto first = text.find("Peerinfo: peers from adapter WGKey:adapter-key requested to be shut down....");
  auto each = text.find("Peerinfo: peer a terminated.");
  // Both positions are checked before they are compared: npos is the largest value, so a missing
  // second line would otherwise satisfy the EXPECT_LT.
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(each, std::string::npos);
  EXPECT_LT(first, each);
  EXPECT_NE(text.find("Peerinfo: peer c terminated."), std::string::npos);
}

TEST_F(PeerTableTest, TerminateAllPeersEndsEveryPeerIncludingRefusedOnes) {
  AddPeer(module(), "a", "ka", "100.64.0.1");
  // This peer has no virtual IP, so its gateway rule removal is still called, with an empty
  // address, and shows up as "removeGatewayRoutes:" with nothing after the colon.
  AddPeer(module(), "refused", "kr", "", "Peer Offline");
  TerminateAllPeers(module());
  EXPECT_EQ(recorder_.Calls(), (Calls{"downScript:a", "removePeer:a", "removeGatewayRoutes:100.64.0.1",
                                      "downScript:refused", "removePeer:refused", "removeGatewayRoutes:"}));
  EXPECT_TRUE(PeerList(module()).empty());
}

TEST_F(PeerTableTest, StaleCheckEndsOnlyConnectedPeersPastTheTimeout) {
  // One `now` sets the ping times and is passed to the check, so ages are exact however long the
  // test runs. At the limit the age is 60 s and 60 > 60 is false, so the peer stays; 100 > 60 ends
  // it. A timeout of 0 does not switch the check off: 1 > 0 ends a peer, 0 > 0 does not.
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::string_view status;
    std::chrono::seconds age;
    std::int64_t timeout;
    bool ended;
  };
  const Case cases[] = {
      {"connected-old", kPeerConnected, 100s, 60, true},
      {"connected-at-limit", kPeerConnected, 60s, 60, false},  // must exceed the timeout
      {"connected-fresh", kPeerConnected, 5s, 60, false},
      {"disconnected-ancient", kPeerDisconnected, 100000s, 60, false},
      {"ready-ancient", kPeerReady, 100000s, 60, false},
      {"zero-timeout-1s", kPeerConnected, 1s, 0, true},
      {"zero-timeout-fresh", kPeerConnected, 0s, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild();
    auto p = AddPeer(module(), c.name, "k", "100.64.0.1", c.status);
    p->Update([&](PeerData& d) { d.LastSuccessPingTime = now - c.age; });
    // The return value counts the peers ended by this call. Rebuild before each case leaves one
    // peer in the table, so the count can only be 1 or 0.
    EXPECT_EQ(checkStalePeers(module(), c.timeout, now), c.ended ? 1 : 0);
    EXPECT_EQ(peerGet(module(), c.name) == nullptr, c.ended);
  }
  EXPECT_TRUE(log_.contains("Peer connected-old timeout reached (last ping time "));
}

TEST_F(PeerTableTest, OneCleaningTaskPerProcessChecksEveryInterval) {
  Rebuild({.staleCheckInterval = 30ms});
  clientData_.Update([](core::ClientFields& c) { c.TerminatePeerTimeoutSeconds = 10; });
  cleanPeersProcess(module());
  cleanPeersProcess(module());  // a second login: the running task stays the only one
  auto p = AddPeer(module(), "stale", "k", "100.64.0.1");
  // AddPeer leaves a recent ping time, so the running task cannot end the peer before this line.
  // Moving the time back by 3600 s then takes it well past the 10 s timeout.
  p->Update([](PeerData& d) { d.LastSuccessPingTime -= 3600s; });
  // Waits for at most 3000 × 10 ms, about 30 s, so a cleaner that never acts fails the next check
  // instead of hanging the test.
  for (int i = 0; i < 3000 && peerGet(module(), "stale"); ++i) std::this_thread::sleep_for(10ms);  // ends when gone
  EXPECT_EQ(peerGet(module(), "stale"), nullptr);
  // The summary line carries the number of cleaned peers, so it can come after the removal that
  // the loop waited for. The tasks are stopped before the log is read.
  module().tasks().StopAll();

  std::string text = log_.text();
  std::size_t starts = 0;
  for (auto pos = text.find("Stale peers cleaning process started"); pos != std::string::npos;
       pos = text.find("Stale peers cleaning process started", pos + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_TRUE(log_.contains("Searching for stale peers every 10 seconds"));
  EXPECT_TRUE(log_.contains("Peers cleaned: 1  \n"));
}

// A gateway reports each status change straight to the controller sender.
class StatusReportTest : public TunnelsTest {
 protected:
  // The role and the publishing switch are set after the base SetUp, so every test in this class
  // starts as a gateway that reports. The client's Name is what the message carries as
  // service_name.
  void SetUp() override {
    TunnelsTest::SetUp();
    core::Config.Client.Role = "S";
    clientData_.SetStatusPublishing(true);
    clientData_.Update([](core::ClientFields& c) { c.Name = "gw-1"; });
  }
};

TEST_F(StatusReportTest, StatusChangeReachesTheControllerAsPeerStatusChanged) {
  auto p = AddPeer(module(), "svc-a", "k", "100.64.0.1");
  // Setting the enclave through Update sends nothing, so the single message expected below comes
  // from the ChangeStatus call.
  p->Update([](PeerData& d) { d.EnclaveId = "enc-7"; });
  p->ChangeStatus(kPeerDisconnected);
  ASSERT_EQ(controller_.Sent().size(), 1u);
  auto o = boost::json::parse(controller_.Sent()[0]).as_object();
  EXPECT_EQ(o["cmd"], "ControllerNotify");
  EXPECT_EQ(o["notify_type"], "PeerStatusChanged");
  EXPECT_EQ(o["service_name"], "gw-1");
  EXPECT_EQ(o["eid"], "enc-7");
  EXPECT_EQ(o["peer_status"], "Peer Disconnected");
  EXPECT_EQ(o["token"], "tok-secret");
  EXPECT_TRUE(o["msgid"].as_string().starts_with("MSG-"));
}

TEST_F(StatusReportTest, WithoutAConnectionStatusChangesNeverStallAndAreDroppedWithADebugLine) {
  controller_.connected = false;
  // The level is shared by the whole process, so the old value is kept and put back after the
  // loop. Without debug level the line about the dropped report would not be logged.
  int old = logging::VeltraneLogLevel.exchange(logging::kDebug);
  for (int i = 0; i < 20; ++i) AddPeer(module(), Format("p%d", i), "k", "100.64.0.1");
  auto start = std::chrono::steady_clock::now();
  TerminateAllPeers(module());  // the connection has ended: more changes than the send queue holds
  // Each pass makes a new connected peer, so each ChangeStatus is a real change; one reused peer
  // would change only the first time. With the 20 endings above, that makes 170 changes within the
  // 20 s limit.
  for (int i = 0; i < 150; ++i) AddPeer(module(), "x", "k", "")->ChangeStatus(kPeerReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  logging::VeltraneLogLevel = old;
  EXPECT_TRUE(controller_.Sent().empty());
  // The two spaces after "enclave" surround an empty id, since these peers never get an EnclaveId.
  EXPECT_TRUE(log_.contains("DEBUG: Peer status Peer Terminated of enclave  not reported to the controller: "
                            "no controller connection"));
}

TEST_F(StatusReportTest, OnlyAGatewayReports) {
  core::Config.Client.Role = "U";
  AddPeer(module(), "svc-a", "k", "100.64.0.1")->ChangeStatus(kPeerDisconnected);
  EXPECT_TRUE(controller_.Sent().empty());
}

// The sender may wait for room on the send queue, and whoever drains it may read the table:
// the ending operations send their reports once the table is released.
TEST_F(StatusReportTest, EndingManyPeersReportsEachWithTheTableReleased) {
  std::atomic<int> tableFreeAtSend{0};
  // The read runs on another thread, as a queue reader would, and the counter rises only after
  // that read has returned. The counter therefore equals the number of sends during which the
  // table could be read.
  controller_.onSend = [&] {
    std::thread reader([&] { PeerList(module()); });  // blocks for ever if the table were write-locked
    reader.join();
    ++tableFreeAtSend;
  };
  for (int i = 0; i < 3; ++i) {
    // The keys come out as k0, k1, k0, so p0 and p2 share an adapter. Ending k0 must send two
    // reports, and ending all the rest adds one for p1, giving three.
    AddPeer(module(), Format("p%d", i), Format("k%d", i % 2), "100.64.0.1")->Update([&](PeerData& d) {
      d.EnclaveId = Format("e%d", i);
    });
  }
  TerminatePeersFromAdapter(module(), "k0");
  EXPECT_EQ(tableFreeAtSend.load(), 2);
  TerminateAllPeers(module());
  EXPECT_EQ(tableFreeAtSend.load(), 3);
  auto sent = controller_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const std::string& m : sent) EXPECT_NE(m.find(R"("peer_status":"Peer Terminated")"), std::string::npos) << m;
}

TEST_F(PeerTableTest, ReadersNeverSeeAHalfWrittenPeer) {
  auto p = AddPeer(module(), "svc", "k", "vip-0");
  // Gives all three fields the number 0 before the writer starts. AddPeer sets only the virtual
  // IP, so an early snapshot would otherwise count as torn.
  p->Update([](PeerData& d) {
    d.Endpoint = "ep-0";
    d.AllowedIPs = {"0", "0"};
  });
  std::atomic<bool> stop{false};
  // The jthread joins when it leaves scope, and this loop watches only `stop`. The flag must be
  // set on every way out of the test, or the join would wait for ever.
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::string n = std::to_string(i);
      p->Update([&](PeerData& d) {
        d.VirtualIP = "vip-" + n;
        d.Endpoint = "ep-" + n;
        d.AllowedIPs = {n, n};
      });
    }
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    // The writer puts one number into every field within a single Update. A copy holding "vip-5"
    // beside "ep-4" would prove that a read ran between two field writes.
    PeerData d = p->Snapshot();
    std::string n = d.VirtualIP.substr(4);
    if (d.Endpoint != "ep-" + n || d.AllowedIPs != std::vector<std::string>{n, n}) ++torn;
  }
  stop = true;
  EXPECT_EQ(torn, 0);
}

TEST(ApiPeerTest, RecordTakesCountersFromWireGuardAndMasksThePresharedKey) {
  PeerData d;
  d.Name = "svc";
  d.EnclaveId = "enc";
  d.WgKey = "pub";
  d.WgPresharedKey = "secret-psk";
  d.LocalIPs = {"192.168.1.2/24", "10.0.0.2/8"};
  d.AllowedIPs = {"10.1.0.0/16", "tcp-10.2.0.1:22"};
  d.Status = std::string(kPeerConnected);
  d.PingSuccessCount = 3;
  d.TotalRTT = 10;
  auto now = std::chrono::system_clock::now();
  d.StartTime = now - 307s;
  WgPeer w;
  w.PublicKey = "pub";
  w.RxBytes = 11;
  w.TxBytes = 22;
  w.LastHandshakeTime = now - 42s;
  w.PathMtu = 1380;

  // The WireGuard entry is found by public key, so the map key must equal the peer's WgKey. Uptime
  // is 307 s = 5 × 60 + 7, shown as 0:05:07, and the mean round trip is 10 / 3 = 3 in whole
  // numbers.
  auto a = getPeerStatus(d, {{"pub", w}}, now);
  EXPECT_EQ(a->LocalIPs, "192.168.1.2/24, 10.0.0.2/8");
  EXPECT_EQ(a->AllowedIPs, "10.1.0.0/16, tcp-10.2.0.1:22");
  EXPECT_EQ(a->Uptime, "0:05:07");
  EXPECT_EQ(a->WgPresharedKey, "*****");
  EXPECT_EQ(a->RxBytes, 11);
  EXPECT_EQ(a->TxBytes, 22);
  EXPECT_EQ(a->LastHandshakeSecs, 42);
  EXPECT_EQ(a->PingRTT, 3);
  EXPECT_EQ(a->PathMtu, 1380);

  // Without a WireGuard entry for the key the counters read 0, and so does the handshake age,
  // rather than the time since the epoch.
  auto none = getPeerStatus(d, {}, now);
  EXPECT_EQ(none->RxBytes, 0);
  EXPECT_EQ(none->PathMtu, 0);
  EXPECT_EQ(none->LastHandshakeSecs, 0);
}

}  // namespace
}  // namespace veltrane::tunnels::testing
