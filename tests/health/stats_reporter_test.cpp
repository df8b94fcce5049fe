// Statistics and keepalives as the controller stand-in receives them over TLS.
#include "health/stats_reporter.h"

#include <gtest/gtest.h>

#include "core/client.h"
#include "stand_in.h"
#include "support/client_record.h"
#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;
using testing_support::LogCapture;
using tunnels::Peer;
using tunnels::PeerData;

// A gateway with nothing configured reports every 50 s, and a positive setting is held between 20
// and 300 s, so 5 becomes 20 and 1000 becomes 300. A client reports only when a positive interval
// is set. A negative value means keepalives for either role.
TEST(ChooseStatsInterval, ModeByRoleAndClamping) {
  struct Case {
    std::int64_t configured;
    bool gateway;
    std::optional<std::int64_t> seconds;  // none: keepalives
  };
  const Case cases[] = {
      {0, false, std::nullopt}, {0, true, 50},     {5, true, 20},
      {20, true, 20},           {1000, true, 300}, {300, true, 300},
      {-1, true, std::nullopt}, {30, false, 30},   {-5, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ChooseStatsInterval(c.configured, c.gateway);
    EXPECT_EQ(got.has_value(), c.seconds.has_value()) << c.configured << " " << c.gateway;
    // Read only when both sides hold a value; a mismatch has already failed above, and
    // dereferencing an empty optional would be undefined.
    if (got && c.seconds) {
      EXPECT_EQ(got->count(), *c.seconds) << c.configured << " " << c.gateway;
    }
  }
}

// The Prev counters keep their defaults, so the first report counts the given bytes as moved since
// the last one.
std::shared_ptr<Peer> ConnectedPeer(const std::string& name, std::int64_t rx, std::int64_t tx,
                                    std::string_view status = tunnels::kPeerConnected) {
  PeerData d;
  d.Name = name;
  d.EnclaveId = "eid-" + name;
  d.Status = std::string(status);
  d.RxBytes = rx;
  d.TxBytes = tx;
  return std::make_shared<Peer>(std::move(d));
}

struct Gateway {
  StandIn controller;
  testing_support::TestClientData clientData;
  std::vector<std::shared_ptr<Peer>> peers;
  // The peers are fetched through a callback at report time, so a test may fill or replace them
  // after the fixture is built.
  StatsReporter reporter{StatsSettings{0, true, [] { return std::uint64_t{8'000'000}; }},
                         controller, clientData, [this] { return peers; },
                         [] {
                           // The sample's 9,000,000 differs on purpose from the 8,000,000 of the
                           // settings, so a test can tell which of the two reached mem_total.
                           return OSStats{9'000'000, 4'000'000, 3, 2, 95};
                         }};
  Gateway() {
    clientData.Update([](core::ClientFields& c) { c.AuthToken = "tok-health"; });
    EXPECT_TRUE(controller.connected());
  }
  // The messages of one report: every "Stats" up to the one that carries the totals.
  std::vector<boost::json::object> Report() {
    reporter.sendStats();
    std::vector<boost::json::object> out;
    for (;;) {
      // Next gives null after its limit, so a report that never sends its totals ends the loop
      // with a failure instead of hanging the test.
      boost::json::value v = controller.Next();
      if (!v.is_object()) {
        // A fatal ASSERT cannot be used in a function that returns a value; callers get what
        // arrived so far and check the count themselves.
        ADD_FAILURE() << "report incomplete";
        return out;
      }
      out.push_back(v.as_object());
      EXPECT_EQ(out.back().at("cmd"), "Stats");
      EXPECT_EQ(out.back().at("token"), "tok-health");
      if (out.back().contains("mem_total")) return out;
    }
  }
};

// Figures that are zero may be missing from the message, so a missing key reads as 0. Where
// absence itself matters, the tests ask contains() instead.
std::int64_t Field(const boost::json::object& o, const char* key) {
  return o.contains(key) ? o.at(key).to_number<std::int64_t>() : 0;
}

// None of the three peers earns an entry: the first is connected but moved nothing, the other two
// have bytes but are not connected. They still count as tunnels, hence 3.
TEST(SendStats, NothingMovedGivesOneMessageWithHostFigures) {
  Gateway g;
  g.peers = {ConnectedPeer("a", 0, 0), ConnectedPeer("b", 500, 500, tunnels::kPeerDisconnected),
             ConnectedPeer("c", 10, 10, tunnels::kPeerReady)};
  const auto msgs = g.Report();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_FALSE(m.contains("stats"));
  EXPECT_FALSE(m.contains("rx"));
  EXPECT_EQ(Field(m, "num_tunnels"), 3);
  EXPECT_EQ(Field(m, "cpu_avail"), 95);
  EXPECT_EQ(Field(m, "mem_avail"), 4'000'000);
  EXPECT_EQ(Field(m, "mem_total"), 8'000'000);  // measured at start-up, not from the sample
}

TEST(SendStats, CumulativeEntryAndRatesOverTheInterval) {
  Gateway g;
  auto p = ConnectedPeer("web", 4000, 2600);
  p->Update([](PeerData& d) {
    d.PrevRxBytes = 1000;
    d.PrevTxBytes = 2000;
  });
  g.peers = {p};
  const auto msgs = g.Report();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(Field(m, "rx"), 60);  // 3000 bytes over 50 s
  // (2600 - 2000) / 50 = 12. The rates use only what moved since the last report, while the peer's
  // entry below carries its full counters.
  EXPECT_EQ(Field(m, "tx"), 12);
  ASSERT_EQ(m.at("stats").as_array().size(), 1u);
  const auto& e = m.at("stats").as_array()[0].as_object();
  EXPECT_EQ(e.at("name"), "web");
  EXPECT_EQ(e.at("eid"), "eid-web");
  EXPECT_EQ(Field(e, "rx"), 4000);
  EXPECT_EQ(Field(e, "tx"), 2600);
  // Unchanged counters: the peer is left out of the next report.
  EXPECT_FALSE(g.Report()[0].contains("stats"));
}

// Only the last message carries the tunnel count and the rates, summed over all 250 peers and not
// just its own 50: 25,000 / 50 = 500 received and 12,500 / 50 = 250 sent. In the first two, Field
// reads these as 0.
TEST(SendStats, ManyPeersSplitIntoHundredsWithTotalsLast) {
  Gateway g;
  for (int i = 0; i < 250; ++i) g.peers.push_back(ConnectedPeer("p" + std::to_string(i), 100, 50));
  const auto msgs = g.Report();
  ASSERT_EQ(msgs.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].at("stats").as_array().size(), sizes[i]);
    EXPECT_EQ(Field(msgs[i], "num_tunnels"), i == 2 ? 250 : 0);
    EXPECT_EQ(Field(msgs[i], "rx"), i == 2 ? 250 * 100 / 50 : 0);
    EXPECT_EQ(Field(msgs[i], "tx"), i == 2 ? 250 * 50 / 50 : 0);
  }
  EXPECT_NE(msgs[0].at("msgid"), msgs[1].at("msgid"));
}

// A raw counter below the last raw one means a restart, and its whole value is then new traffic.
// So 300 after 5000 gives an entry of 5000 + 300 = 5300 and a rate of 300 / 50 = 6. The next 600
// adds only 600 - 300 = 300, giving 5600, and the 250 after it is a restart again, giving 5850.
TEST(SendStats, CounterRestartsAreCountedOnce) {
  Gateway g;
  auto p = ConnectedPeer("web", 5000, 1000);
  g.peers = {p};
  // Sets only the raw counters, as a fresh reading would; what the reporter remembers from earlier
  // reports must survive between the steps.
  auto raw = [&](std::int64_t rx, std::int64_t tx) {
    p->Update([&](PeerData& d) {
      d.RxBytes = rx;
      d.TxBytes = tx;
    });
  };
  struct Step {
    std::int64_t rawRx, rawTx, entryRx, entryTx, rateRx, rateTx;
    bool restartLine;
  };
  // WireGuard's counters start again after the second report; later reports count only what
  // came after the restart.
  const Step steps[] = {
      {5000, 1000, 5000, 1000, 100, 20, false},
      {300, 100, 5300, 1100, 6, 2, true},
      {600, 400, 5600, 1400, 6, 6, false},
      {250, 50, 5850, 1450, 5, 1, true},
  };
  for (const Step& s : steps) {
    raw(s.rawRx, s.rawTx);
    // A new capture for each step, so a restart line from an earlier step cannot satisfy or spoil
    // this one.
    LogCapture log;
    const auto msgs = g.Report();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& e = msgs[0].at("stats").as_array()[0].as_object();
    EXPECT_EQ(Field(e, "rx"), s.entryRx) << s.rawRx;
    EXPECT_EQ(Field(e, "tx"), s.entryTx) << s.rawRx;
    EXPECT_EQ(Field(msgs[0], "rx"), s.rateRx) << s.rawRx;
    EXPECT_EQ(Field(msgs[0], "tx"), s.rateTx) << s.rawRx;
    EXPECT_EQ(log.contains("INFO: Peer web Rx/Tx: "), s.restartLine) << log.text();
  }
  // The line shows the raw counters and what was reported before.
  raw(100, 1500);
  // Only Rx falls here, from 250 to 100, while Tx rises from 50 to 1500; one falling counter is
  // enough for the line. Its previous figures are the accumulated 5850/1450, not the last raw
  // 250/50.
  LogCapture log;
  g.Report();
  EXPECT_TRUE(log.contains("INFO: Peer web Rx/Tx: 100/1500 bytes, Prev: 5850/1450 bytes\n"))
      << log.text();
}

// The peer has traffic and is connected, so only its begun termination keeps it out of the
// entries; it still counts as a tunnel.
TEST(SendStats, PeerBeingEndedIsNotReported) {
  Gateway g;
  auto p = ConnectedPeer("web", 700, 700);
  ASSERT_TRUE(p->BeginTermination());
  g.peers = {p};
  const auto msgs = g.Report();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].contains("stats"));
  EXPECT_EQ(Field(msgs[0], "num_tunnels"), 1);
}

TEST(StatsTask, ClientSendsKeepalivesOnly) {
  StandIn controller;
  ASSERT_TRUE(controller.connected());
  testing_support::TestClientData clientData;
  clientData.Update([](core::ClientFields& c) { c.AuthToken = "tok-client"; });
  // A connected peer with traffic, which a gateway would report, so the absence of statistics
  // below comes from the role alone.
  std::vector<std::shared_ptr<Peer>> peers = {ConnectedPeer("web", 1, 1)};
  LogCapture log;
  {
    StatsSettings s{0, false};
    // Shortened so that two keepalives arrive well inside the limit of Next; the second shows that
    // they repeat.
    s.keepaliveInterval = 100ms;
    StatsReporter reporter(
        s, controller, clientData, [&] { return peers; }, [] { return OSStats{}; });
    EXPECT_FALSE(reporter.statsInterval());
    reporter.Start();
    for (int i = 0; i < 2; ++i) {
      boost::json::value v = controller.Next();
      // Stops the test on a null from Next, as as_object() would throw on it.
      ASSERT_TRUE(v.is_object());
      const auto& o = v.as_object();
      EXPECT_EQ(o.at("cmd"), "Keepalive");
      EXPECT_EQ(o.at("token"), "tok-client");
      EXPECT_TRUE(o.contains("msgid"));
      // Exactly cmd, token and msgid: a keepalive carries no figures of the host or its peers.
      EXPECT_EQ(o.size(), 3u) << boost::json::serialize(o);
    }
  }
  EXPECT_TRUE(log.contains("INFO: Stats Disabled. Sending only keepalives\n"));
}

}  // namespace
}  // namespace veltrane::health
