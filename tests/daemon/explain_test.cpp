// `explain` over fake states of a node: each verdict from the state that causes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "daemon/explain.h"
#include "daemon/explain_policy.h"

namespace veltrane::daemon {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

// 2026-12-16 10:45:00 UTC; the tests run with TZ=UTC so the clock texts are known.
const TimePoint kNow = std::chrono::system_clock::from_time_t(1797417900);

class UtcClock : public ::testing::Environment {
 public:
  // googletest calls this once, ahead of the first test. The expected verdicts hold clock texts
  // such as "since 10:42", which would shift with the host's zone if TZ were left as it is.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ by itself, so the new value is loaded here.
    tzset();
  }
};
// Initialising this constant registers the environment before main starts the tests. googletest
// owns the object from then on and deletes it, so it must not be deleted through this pointer.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcClock);

// The second half of the parser's result is dropped, so the text must be a well-formed prefix: a
// typing error would not be reported here.
IpPrefix Prefix(const std::string& text) { return ParseIpPrefix(text).first; }

// A lookup that found a route: the route paired with an empty Error. The cases without a route
// build the opposite pair themselves, std::nullopt with an Error that has a text.
hostnet::RouteLookup Route(std::string dest, std::string dev, std::string via = "", std::string type = "unicast") {
  hostnet::KernelRoute r;
  r.destination = std::move(dest);
  r.device = std::move(dev);
  r.gateway = std::move(via);
  // The table follows from the type and has to be worked out before the next line moves the type
  // away. "local" gives table local, the default "unicast" gives main.
  r.table = type == "local" ? "local" : "main";
  r.type = std::move(type);
  return {r, Error()};
}

std::shared_ptr<const core::PolicyInfo> Policy(std::string name, std::string service, std::string allowed) {
  auto p = std::make_shared<core::PolicyInfo>();
  p->Name = std::move(name);
  p->Service = std::move(service);
  p->AllowedIPs = std::move(allowed);
  return p;
}

// The demo's client: policy web-http opens 10.10.0.0/24 port 8080/tcp through gateway peer
// "web" (virtual IP 100.64.0.1), connected since 10:41 with a handshake 12 s ago.
ExplainPeer GatewayPeer() {
  ExplainPeer p;
  p.name = "web";
  p.role = "S";
  p.status = "Peer Connected";
  // 10:45 less four minutes is the 10:41 of the status step.
  p.statusSince = kNow - 4min;
  p.virtualIP = "100.64.0.1";
  p.inWireGuard = true;
  // Two prefixes, because the peer is reached in two ways: the /32 carries packets to its own
  // virtual IP, the /24 those for the application behind it. The case that drops the /24 shows
  // that a matching policy and route are not enough.
  p.wireguardAllowed = {Prefix("100.64.0.1/32"), Prefix("10.10.0.0/24")};
  p.lastHandshake = kNow - 12s;
  p.pingSuccess = 3;
  p.pingFailed = 1;
  // The sum over the answered probes alone: 33 / 3 gives the 11 ms of the probes step. Dividing by
  // all four probes would give about 8.
  p.totalRTT = 33;
  return p;
}

ExplainInputs Client() {
  ExplainInputs in;
  in.role = "U";
  in.device = "vt0";
  in.route = Route("10.10.0.0/24", "vt0", "100.64.0.1");
  in.policies = {Policy("web-http", "web", "tcp-10.10.0.0/24:8080")};
  in.peers = {GatewayPeer()};
  in.now = kNow;
  return in;
}

// The demo's gateway: client peer "laptop" (100.64.0.2) and the rule opened for it.
ExplainInputs Gateway() {
  ExplainInputs in;
  in.role = "S";
  in.device = "vt0";
  // The route leaves by app0 and not by the tunnel device. On a client that would mean "not
  // tunnelled"; with role "S" and a rule that matches, it means "forwarded".
  in.route = Route("10.10.0.0/24", "app0");
  ExplainPeer laptop;
  laptop.name = "laptop";
  laptop.role = "U";
  laptop.status = "Peer Connected";
  laptop.statusSince = kNow - 4min;
  laptop.virtualIP = "100.64.0.2";
  laptop.inWireGuard = true;
  laptop.wireguardAllowed = {Prefix("100.64.0.2/32")};
  laptop.lastHandshake = kNow - 12s;
  in.peers = {laptop};
  // The command and its arguments word by word. The verdict quotes them joined by spaces, so a
  // change here has to be repeated in the expected text. No policies are set for the gateway: what
  // is open there comes from these rules.
  in.ufwRules = {{"ufw", {"route", "allow", "from", "100.64.0.2", "to", "10.10.0.0/24", "port", "8080", "proto", "tcp"}}};
  in.now = kNow;
  return in;
}

// Port 0 with an empty protocol means that no port was asked for, and the policy's ports then do
// not decide the verdict. The address must parse, as the second half of the result is dropped.
web::ExplainQuery Query(const std::string& dest, std::uint16_t port = 0, std::string proto = "") {
  return web::ExplainQuery{ParseIpAddr(dest).first, port, std::move(proto)};
}

// Explain gets all it judges from its arguments, so a row needs no device, controller or kernel
// route. Most rows are Client() or Gateway() with one thing changed, which ties the verdict to
// that change.
TEST(Explain, VerdictTable) {
  struct Case {
    std::string what;
    ExplainInputs in;
    web::ExplainQuery query;
    std::string outcome, verdict;
  };
  // Takes the inputs by value, lets the lambda alter that copy and hands it back, so a row can be
  // written as a single expression inside the initialiser.
  auto with = [](ExplainInputs in, auto change) {
    change(in);
    return in;
  };
  const Case cases[] = {
      {"the application through the tunnel", Client(), Query("10.10.0.2", 8080, "tcp"), "tunnelled",
       "tunnelled to gateway web for application web-http"},
      {"the application, no port asked", Client(), Query("10.10.0.2"), "tunnelled",
       "tunnelled to gateway web for application web-http"},
      {"the application's other port", Client(), Query("10.10.0.2", 8081, "tcp"), "port-not-allowed",
       "port 8081/tcp not in the policy for 10.10.0.2"},
      {"the application's port over udp", Client(), Query("10.10.0.2", 8080, "udp"), "port-not-allowed",
       "port 8080/udp not in the policy for 10.10.0.2"},
      {"an address outside every policy",
       with(Client(), [](ExplainInputs& in) { in.route = Route("default", "eth0", "10.99.0.254"); }),
       Query("10.1.2.3", 443, "tcp"), "not-tunnelled", "not tunnelled: no policy covers 10.1.2.3"},
      {"an address outside every policy, no route at all",
       with(Client(), [](ExplainInputs& in) { in.route = {std::nullopt, Error("Network is unreachable")}; }),
       Query("10.1.2.3"), "not-tunnelled", "not tunnelled: no policy covers 10.1.2.3"},
      {"the gateway's virtual IP",
       with(Client(), [](ExplainInputs& in) { in.route = Route("100.64.0.0/24", "vt0"); }), Query("100.64.0.1"),
       "tunnelled", "tunnelled to gateway web: its virtual IP"},
      {"the gateway's virtual IP, gateway disconnected",
       with(Client(),
            [](ExplainInputs& in) {
              in.route = Route("100.64.0.0/24", "vt0");
              in.peers[0].status = "Peer Disconnected";
              // 10:45 less three minutes is the 10:42 in the verdict. The day is the same, so no
              // date is printed.
              in.peers[0].statusSince = kNow - 3min;
            }),
       Query("100.64.0.1"), "blocked", "blocked: peer web disconnected since 10:42"},
      {"a covered address behind a disconnected peer",
       with(Client(),
            [](ExplainInputs& in) {
              // Route, policy and allowed IPs still match as in the first row. The status by
              // itself turns "tunnelled" into "blocked".
              in.peers[0].status = "Peer Disconnected";
              in.peers[0].statusSince = kNow - 3min;
            }),
       Query("10.10.0.2", 8080, "tcp"), "blocked", "blocked: peer web disconnected since 10:42"},
      {"a peer the controller refused (gateway offline) since yesterday",
       with(Client(),
            [](ExplainInputs& in) {
              in.peers[0].status = "Peer Offline";
              // A full day back falls on another date, so the text grows from "10:45" to
              // "2026-12-15 10:45".
              in.peers[0].statusSince = kNow - 24h;
              // The peer is missing from WireGuard as well, yet the verdict has to name the
              // status, which tells the operator more than missing allowed IPs would.
              in.peers[0].inWireGuard = false;
            }),
       Query("10.10.0.2", 8080, "tcp"), "blocked", "blocked: peer web offline since 2026-12-15 10:45"},
      {"a peer on a different LB instance",
       with(Client(),
            [](ExplainInputs& in) {
              in.peers[0].status = "Peer connected to a different LB instance";
              // An empty time stands for an unknown start, and the verdict then ends without
              // "since".
              in.peers[0].statusSince = {};
            }),
       Query("10.10.0.2"), "blocked", "blocked: peer web connected to a different LB instance"},
      {"no peer for the service yet", with(Client(), [](ExplainInputs& in) { in.peers.clear(); }),
       Query("10.10.0.2", 8080, "tcp"), "blocked", "blocked: no peer for service web yet (application web-http)"},
      {"a peer configured, no handshake yet",
       with(Client(),
            [](ExplainInputs& in) {
              in.peers[0].status = "Peer Ready";
              // No handshake is no fault by itself: a peer that is ready but has carried nothing
              // yet still counts as a tunnel.
              in.peers[0].lastHandshake = {};
            }),
       Query("10.10.0.2", 8080, "tcp"), "tunnelled", "tunnelled to gateway web for application web-http"},
      {"the tunnel's route taken over by another link",
       with(Client(), [](ExplainInputs& in) { in.route = Route("10.10.0.0/16", "eth0", "10.99.0.254"); }),
       Query("10.10.0.2", 8080, "tcp"), "not-tunnelled", "not tunnelled: the route to 10.10.0.2 leaves by eth0, not vt0"},
      {"the tunnel's route removed",
       with(Client(), [](ExplainInputs& in) { in.route = {std::nullopt, Error("Network is unreachable")}; }),
       Query("10.10.0.2", 8080, "tcp"), "not-tunnelled", "not tunnelled: no route to 10.10.0.2"},
      {"WireGuard without the policy's network",
       with(Client(), [](ExplainInputs& in) { in.peers[0].wireguardAllowed = {Prefix("100.64.0.1/32")}; }),
       Query("10.10.0.2", 8080, "tcp"), "blocked", "blocked: no WireGuard peer's allowed IPs cover 10.10.0.2"},
      {"the node's own address",
       with(Client(), [](ExplainInputs& in) { in.route = Route("100.64.0.2/32", "vt0", "", "local"); }),
       Query("100.64.0.2"), "local", "local: 100.64.0.2 is an address of this node"},
      {"the policy of the second service, through its own peer",
       with(Client(),
            [](ExplainInputs& in) {
              in.policies.push_back(Policy("db-sql", "db", "tcp-10.10.0.5:5432"));
              ExplainPeer db = GatewayPeer();
              db.name = "db";
              db.virtualIP = "100.64.0.3";
              // Both peers' allowed IPs hold 10.10.0.5. The /32 here is longer than web's /24, so
              // the packet goes to db, although web comes first in the list.
              db.wireguardAllowed = {Prefix("100.64.0.3/32"), Prefix("10.10.0.5/32")};
              in.peers.push_back(db);
            }),
       Query("10.10.0.5", 5432, "tcp"), "tunnelled", "tunnelled to gateway db for application db-sql"},
      {"a policy entry without protocol or port admits every port",
       with(Client(), [](ExplainInputs& in) { in.policies = {Policy("web-all", "web", "10.10.0.0/24")}; }),
       Query("10.10.0.2", 22, "tcp"), "tunnelled", "tunnelled to gateway web for application web-all"},
      {"gateway: the application forwarded for its client", Gateway(), Query("10.10.0.2", 8080, "tcp"), "forwarded",
       "forwarded 8080/tcp from client laptop (100.64.0.2) by the rule ufw route allow from 100.64.0.2 to "
       "10.10.0.0/24 port 8080 proto tcp"},
      {"gateway: the application's other port", Gateway(), Query("10.10.0.2", 8081, "tcp"), "port-not-allowed",
       "port 8081/tcp not in the policy for 10.10.0.2"},
      {"gateway: a port range of a rule taken on an interface",
       with(Gateway(),
            [](ExplainInputs& in) {
              // "in on vt0" pushes the words after it three places along, so the rule cannot be
              // read by fixed positions. ufw writes a range with a colon, and 8080 lies within
              // 8000:8090.
              in.ufwRules = {{"ufw", {"route", "allow", "in", "on", "vt0", "from", "100.64.0.2", "to", "10.10.0.0/24",
                                      "port", "8000:8090", "proto", "tcp"}}};
            }),
       Query("10.10.0.2", 8080, "tcp"), "forwarded",
       "forwarded 8080/tcp from client laptop (100.64.0.2) by the rule ufw route allow in on vt0 from 100.64.0.2 to "
       "10.10.0.0/24 port 8000:8090 proto tcp"},
      {"gateway: the client's peer disconnected",
       with(Gateway(),
            [](ExplainInputs& in) {
              // The rule still matches the packet, but an open rule does not help while the client
              // it was opened for is away.
              in.peers[0].status = "Peer Disconnected";
              in.peers[0].statusSince = kNow - 3min;
            }),
       Query("10.10.0.2", 8080, "tcp"), "blocked", "blocked: peer laptop disconnected since 10:42"},
      {"gateway: the client's virtual IP",
       with(Gateway(), [](ExplainInputs& in) { in.route = Route("100.64.0.0/24", "vt0"); }), Query("100.64.0.2"),
       "tunnelled", "tunnelled to client laptop: its virtual IP"},
      {"gateway: an address no rule opens",
       with(Gateway(), [](ExplainInputs& in) { in.route = Route("default", "eth0", "10.99.0.254"); }),
       Query("10.1.2.3", 443, "tcp"), "not-tunnelled", "not tunnelled: no policy covers 10.1.2.3"},
  };
  // EXPECT rather than ASSERT, so that one wrong row does not hide those after it; the row's
  // description tells which one failed.
  for (const Case& c : cases) {
    web::ExplainRecord r = Explain(c.query, c.in);
    EXPECT_EQ(r.Verdict, c.verdict) << c.what;
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
  }
}

// The steps of the common case, as the operator reads them.
TEST(Explain, StepsOfATunnelledPacket) {
  web::ExplainRecord r = Explain(Query("10.10.0.2", 8080, "tcp"), Client());
  EXPECT_EQ(r.Destination, "10.10.0.2");
  EXPECT_EQ(r.Port, "8080/tcp");
  // Copied into pairs of strings, which googletest can compare and print when the lists differ.
  std::vector<std::pair<std::string, std::string>> steps;
  for (const web::ExplainStep& s : r.Steps) steps.emplace_back(s.Step, s.Text);
  // The whole list is compared, so a step that is added, dropped or moved fails the test as surely
  // as a changed text. The peer step quotes the prefix that matched, the /24 and not the peer's
  // /32, and the twelve seconds since the handshake read 0:00:12.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"route", "10.10.0.0/24 via 100.64.0.1 dev vt0 table main"},
      {"tunnel", "enters the tunnel device vt0"},
      {"peer", "gateway web (virtual IP 100.64.0.1) takes it: WireGuard allows it 10.10.0.0/24"},
      {"policy", "web-http (service web) covers it with tcp-10.10.0.0/24:8080, for 8080/tcp: 8080/tcp in it"},
      {"status", "Peer Connected since 10:41; last handshake 0:00:12 ago"},
      {"probes", "3 answered, 1 failed, average RTT 11 ms"},
      {"path-mtu", "not learnt"},
  };
  EXPECT_EQ(steps, want);

  // A path MTU, once the peer record has one, is shown.
  ExplainInputs in = Client();
  // The check below reads the last step, so it relies on path-mtu staying at the end of the list.
  in.peers[0].pathMtu = 1380;
  r = Explain(Query("10.10.0.2"), in);
  EXPECT_EQ(r.Steps.back().Text, "1380 bytes");
}

// WireGuard hands a packet to the peer with the longest allowed IP that holds it.
TEST(Explain, LongestAllowedIpPicksThePeer) {
  ExplainInputs in = Client();
  // The wide prefix sits on the first peer and the narrow one on the second, so taking the first
  // match would give the wrong peer for 10.10.0.2.
  in.peers[0].wireguardAllowed = {Prefix("10.0.0.0/8")};
  ExplainPeer db = GatewayPeer();
  db.name = "db";
  db.wireguardAllowed = {Prefix("10.10.0.0/24")};
  in.peers.push_back(db);
  // Wide enough to cover both addresses asked for. It names service web, yet the first verdict
  // names db: the gateway in the text comes from the allowed IPs and not from the policy's
  // service.
  in.policies = {Policy("all", "web", "10.0.0.0/8")};
  web::ExplainRecord r = Explain(Query("10.10.0.2"), in);
  EXPECT_EQ(r.Verdict, "tunnelled to gateway db for application all");
  r = Explain(Query("10.20.0.2"), in);
  EXPECT_EQ(r.Verdict, "tunnelled to gateway web for application all");
}

TEST(PolicyEntries, Table) {
  struct Case {
    std::string text;
    // The number of entries read, whether or not they cover dest. A host name counts as one
    // although it covers no address; the blank after a last semicolon counts as none.
    std::size_t entries;
    std::string dest;
    std::uint16_t port;
    std::string proto;
    bool covers, admits;
    std::string ports;  // PortsText() of the first entry that covers dest ("" when none does)
  } cases[] = {
      {"tcp-10.1.2.0/24:80,443,8000-8080", 1, "10.1.2.9", 8050, "tcp", true, true, "80,443,8000-8080/tcp"},
      {"tcp-10.1.2.0/24:80,443,8000-8080", 1, "10.1.2.9", 8081, "tcp", true, false, "80,443,8000-8080/tcp"},
      {"tcp-10.1.2.0/24:80,443,8000-8080", 1, "10.1.2.9", 443, "udp", true, false, "80,443,8000-8080/tcp"},
      {"tcp-10.1.2.0/24:80,443,8000-8080", 1, "10.1.3.9", 443, "tcp", false, false, ""},
      {"tcp-10.1.2.0/24:80,443;udp-10.9.0.1:53", 2, "10.9.0.1", 53, "udp", true, true, "53/udp"},
      {"tcp-10.1.2.0/24:80,443;udp-10.9.0.1:53", 2, "10.1.2.1", 443, "tcp", true, true, "80,443/tcp"},
      {"10.1.2.0/24,10.9.0.1", 2, "10.9.0.1", 22, "tcp", true, true, "every port"},
      {"10.1.2.5", 1, "10.1.2.6", 0, "", false, false, ""},
      {"10.1.2.5/24", 1, "10.1.2.200", 0, "", true, true, "every port"},  // host bits cleared
      {"udp-10.1.2.9/32:5000-5010", 1, "10.1.2.9", 5010, "udp", true, true, "5000-5010/udp"},
      {"tcp-10.1.2.0/24", 1, "10.1.2.1", 22, "tcp", true, true, "every tcp port"},
      {"tcp-10.1.2.0/24", 1, "10.1.2.1", 53, "udp", true, false, "every tcp port"},
      {"tcp-10.1.2.0/24:abc", 1, "10.1.2.1", 80, "tcp", true, false, "no port that reads"},
      {"tcp-10.1.2.0/24:8080-80", 1, "10.1.2.1", 80, "tcp", true, false, "no port that reads"},
      {"2001:db8::/48", 1, "2001:db8::5", 443, "tcp", true, true, "every port"},
      {"tcp-2001:db8::10.443", 1, "2001:db8::10", 443, "tcp", true, true, "443/tcp"},
      {"tcp-db.example.com:443", 1, "10.1.2.1", 443, "tcp", false, false, ""},
      {" tcp-10.1.2.0/24:443 ; ", 1, "10.1.2.1", 443, "tcp", true, true, "443/tcp"},
      {"", 0, "10.1.2.1", 0, "", false, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<PolicyEntry> entries = ReadPolicyEntries(c.text);
    EXPECT_EQ(entries.size(), c.entries) << c.text;
    IpAddr dest = ParseIpAddr(c.dest).first;
    // Points into entries, so that vector must stay alive and unchanged until the last check of
    // the row.
    const PolicyEntry* hit = nullptr;
    for (const PolicyEntry& e : entries)
      if (e.Covers(dest) && !hit) hit = &e;
    EXPECT_EQ(hit != nullptr, c.covers) << c.text << " " << c.dest;
    // Without a covering entry there are no ports to compare. If the row expected one, the check
    // above has already failed, and this keeps the null pointer from being followed.
    if (!hit) continue;
    EXPECT_EQ(hit->Admits(c.port, c.proto), c.admits) << c.text << " " << c.port << "/" << c.proto;
    EXPECT_EQ(hit->PortsText(), c.ports) << c.text;
  }
}

}  // namespace
}  // namespace veltrane::daemon
