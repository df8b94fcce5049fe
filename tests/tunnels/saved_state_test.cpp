// The saved node state: a file that is not exactly this node's recent state brings nothing up,
// with one line saying why; a good one brings the same peers up as the controller's answers did;
// the recorder writes only the controller's state and gives way to its last word.
#include "tunnels/saved_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "support/temp_dir.h"
#include "tunnels/saved_state_recorder.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels::testing {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

const std::string kNodeKey = "hT3x0Qq2mYwq8xBv6i2m0zV3wKp9dLr1sE5fGh7jK1M=";
const std::string kPeerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const SavedStateOwner kOwner{"node-1", kNodeKey};
constexpr std::chrono::seconds kGrace{300};

core::TimePoint Now() { return core::TimePoint(std::chrono::seconds(1'800'000'000)); }

std::int64_t SecondsAgo(std::int64_t s) {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count() - s;
}

SavedNodeState GoodState() {
  SavedNodeState s;
  s.NodeName = kOwner.name;
  s.NodeKey = kOwner.key;
  s.ReceivedAt = SecondsAgo(60);
  s.VirtualIP = "100.64.0.2";
  s.ControllerKey = kNodeKey;
  s.Policies = {core::PolicyInfo{"web", "svc-a", "10.1.0.0/16", "always", ""}};
  SavedPeer p;
  p.Name = "svc-a";
  p.Role = "S";
  p.EnclaveId = "enc-1";
  p.WgKey = kPeerKey;
  p.WgIPAddress = "192.0.2.7";
  p.WgPort = 51820;
  p.VirtualIP = "100.64.0.9";
  p.AllowedIPs = {"10.1.0.0/16"};
  s.Peers = {p};
  return s;
}

// The good state as JSON, changed by `edit`.
std::string Edited(const std::function<void(boost::json::object&)>& edit) {
  boost::json::value v = boost::json::parse(EncodeSavedState(GoodState()));
  edit(v.as_object());
  return boost::json::serialize(v);
}

boost::json::object& FirstPeer(boost::json::object& o) { return o["peers"].as_array()[0].as_object(); }

std::size_t CountLines(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SavedState, AFileThatIsNotExactlyThisNodesRecentStateIsIgnoredWithOneLine) {
  const std::string good = EncodeSavedState(GoodState());
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // in the error line
    mode_t mode = 0600;
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "ignored: "},
      {"empty", "", "ignored: "},
      {"not an object", "[1,2]", "not a JSON object"},
      {"another node's name", Edited([](auto& o) { o["node_name"] = "node-2"; }), "state of node \"node-2\""},
      {"another node's key", Edited([](auto& o) { o["node_key"] = kPeerKey; }), "another WireGuard key"},
      {"no owner at all", "{}", "version 0"},
      {"older than the grace", Edited([](auto& o) { o["received_at"] = SecondsAgo(301); }),
       "not within the grace of 300 seconds"},
      {"from the future", Edited([](auto& o) { o["received_at"] = SecondsAgo(-3600); }), "is not in the past"},
      {"time of the wrong type", Edited([](auto& o) { o["received_at"] = "yesterday"; }), "cannot unmarshal string"},
      {"peers of the wrong type", Edited([](auto& o) { o["peers"] = "svc-a"; }), "cannot unmarshal"},
      {"port out of range", Edited([](auto& o) { FirstPeer(o)["wg_port"] = 70000; }), "port 70000 is out of range"},
      {"peer key not a key", Edited([](auto& o) { FirstPeer(o)["wg_key"] = "not-a-key"; }), "key is not a WireGuard key"},
      {"preshared key not a key", Edited([](auto& o) { FirstPeer(o)["wg_preshared_key"] = "c2VjcmV0"; }),
       "preshared key is not a WireGuard key"},
      {"peer without a name", Edited([](auto& o) { FirstPeer(o)["name"] = ""; }), "peer name is missing"},
      {"peer listed twice", Edited([](auto& o) { o["peers"].as_array().push_back(FirstPeer(o)); }), "listed twice"},
      {"role unknown", Edited([](auto& o) { FirstPeer(o)["role"] = "X"; }), "has role \"X\""},
      {"virtual IP not an address", Edited([](auto& o) { o["virtual_ip"] = "10.0.0.300"; }), "not an IP address"},
      {"endpoint host with spaces", Edited([](auto& o) { FirstPeer(o)["wg_ip_address"] = "a b"; }),
       "neither an address nor a host name"},
      {"control characters", Edited([](auto& o) { FirstPeer(o)["allowed_ips"] = boost::json::array{"10.0.0.0/8\n"}; }),
       "control characters"},
      {"huge", good + std::string(kMaxSavedStateBytes, ' '), "larger than"},
      {"readable by others", good, "not a private file", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("node-state-vt0.json", c.text);
    ::chmod(path.c_str(), c.mode);
    testing_support::LogCapture log;
    EXPECT_FALSE(LoadSavedState(path, kOwner, Now(), kGrace));
    const std::string text = log.text();
    EXPECT_EQ(CountLines(text, "ERROR: "), 1u) << text;
    EXPECT_EQ(CountLines(text, "ERROR: Saved node state " + path + " ignored: "), 1u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find("cHNr"), std::string::npos) << "no key text in the log";
  }
}

TEST(SavedState, ASymlinkOrADirectoryIsNoFileOfOurs) {
  TempDir dir;
  const std::string real = dir.write("elsewhere.json", EncodeSavedState(GoodState()));
  ::chmod(real.c_str(), 0600);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link.json").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("dir.json").c_str(), 0700), 0);
  for (const char* name : {"link.json", "dir.json"}) {
    testing_support::LogCapture log;
    EXPECT_FALSE(LoadSavedState(dir.file(name), kOwner, Now(), kGrace)) << name;
    EXPECT_EQ(CountLines(log.text(), "ERROR: Saved node state"), 1u) << log.text();
  }
  testing_support::LogCapture log;
  EXPECT_TRUE(LoadSavedState(real, kOwner, Now(), kGrace)) << log.text();
  EXPECT_FALSE(LoadSavedState(dir.file("none.json"), kOwner, Now(), kGrace));
  EXPECT_TRUE(log.contains("INFO: No saved node state in " + dir.file("none.json")));
  EXPECT_FALSE(log.contains("ERROR"));
}

class SavedStateTunnels : public TunnelsTest {};

// The state the controller gave (client parameters, one peer information) is captured, written,
// read back and applied on a fresh node: the same host actions for the same peer.
TEST_F(SavedStateTunnels, APeerSavedAndStartedAgainGetsTheSameHostActions) {
  core::Config.Client.Name = kOwner.name;
  clientData_.Update([](core::ClientFields& c) {
    c.VirtualIP = "100.64.0.2";
    c.Policies = {std::make_shared<const core::PolicyInfo>(core::PolicyInfo{"web", "svc-a", "10.1.0.0/16", "", ""})};
    c.WgControllerKey = kNodeKey;
    c.LastRecvTime = std::chrono::system_clock::now();
  });
  ASSERT_FALSE(processPeerInfo(module(),
      R"({"cmd":"PeerInfo","peer_name":"svc-a","eid":"enc-1","role":"S","wg_key":")" + kPeerKey +
      R"(","wg_presharedkey":"cHNrLXNlY3JldC1wc2stc2VjcmV0LXBzay1zZWNyZXQ=","wg_ipaddress":"192.0.2.7",)"
      R"("wg_port":51000,"vip":"100.64.0.9","allowed_ips":["10.1.0.0/16"],"peer_allowed_ips":["10.9.0.0/24"]})"));
  // A refused peer is not configured, so it is not saved either.
  ASSERT_FALSE(processPeerInfo(module(), R"({"cmd":"PeerInfo","peer_name":"svc-b","status":3})"));
  const std::vector<PeerData> before = recorder_.Configured();
  ASSERT_EQ(before.size(), 1u);

  TempDir dir;
  const std::string path = dir.file("state/node-state-vt0.json");
  ASSERT_FALSE(WriteSavedStateFile(path, EncodeSavedState(CaptureNodeState(module(), kOwner))));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Rebuild();
  clientData_.Update([](core::ClientFields& c) { c = core::ClientFields{}; });
  auto state = LoadSavedState(path, kOwner, std::chrono::system_clock::now(), kGrace);
  ASSERT_TRUE(state) << log_.text();
  EXPECT_EQ(ApplySavedState(module(), *state), std::vector<std::string>{"svc-a"});
  EXPECT_EQ(recorder_.Calls(), (std::vector<std::string>{"addRoutes:svc-a", "configurePeer:svc-a", "upScript:svc-a"}));
  const std::vector<PeerData> after = recorder_.Configured();
  ASSERT_EQ(after.size(), 1u);
  for (auto field : {&PeerData::WgKey, &PeerData::WgPresharedKey, &PeerData::Endpoint, &PeerData::VirtualIP}) {
    EXPECT_EQ(after[0].*field, before[0].*field);
  }
  EXPECT_EQ(after[0].AllowedIPs, before[0].AllowedIPs);
  EXPECT_EQ(after[0].PeerAllowedIPs, before[0].PeerAllowedIPs);
  EXPECT_EQ(peerGet(module(), "svc-a")->Status(), kPeerReady);
  EXPECT_FALSE(peerGet(module(), "svc-b"));
  EXPECT_EQ(clientData_.VirtualIP(), "100.64.0.2");
  ASSERT_EQ(clientData_.Policies().size(), 1u);
  EXPECT_EQ(clientData_.Policies()[0]->Service, "svc-a");
}

TEST(SavedState, TheControllersNewPoliciesDecideWhichStartedPeersStayOnAClient) {
  auto policy = [](std::string service) {
    return std::make_shared<const core::PolicyInfo>(core::PolicyInfo{"p", std::move(service), "", "", ""});
  };
  const std::vector<std::string> restored = {"svc-a", "svc-b", "svc-c"};
  EXPECT_EQ(PeersNoLongerNamed(restored, {policy("svc-b"), policy("svc-d")}, "U"),
            (std::vector<std::string>{"svc-a", "svc-c"}));
  EXPECT_EQ(PeersNoLongerNamed(restored, {}, "U"), restored);
  EXPECT_TRUE(PeersNoLongerNamed(restored, {}, "S").empty()) << "a gateway's peers are its clients'";
}

// The recorder writes what the capture gives, once armed; the controller's last word deletes it.
TEST(SavedStateRecorderTest, WritesOnlyTheControllersStateAndGivesWayToItsLastWord) {
  TempDir dir;
  const std::string path = dir.file("node-state-vt0.json");
  std::mutex mu;
  SavedNodeState current = GoodState();
  SavedStateRecorder rec([&] {
    std::lock_guard lk(mu);
    return current;
  });
  rec.Open(path);
  auto onDisk = [&]() -> std::optional<SavedNodeState> {
    std::string text;
    bool absent = false;
    if (ReadSavedStateFile(path, text, absent) || absent) return std::nullopt;
    SavedNodeState s;
    if (ParseSavedState(text, kOwner, Now(), kGrace, s)) return std::nullopt;
    return s;
  };

  rec.Changed();
  rec.Flush();
  EXPECT_FALSE(onDisk()) << "nothing before the controller's client parameters";

  rec.Arm();
  rec.Flush();
  ASSERT_TRUE(onDisk());
  EXPECT_EQ(onDisk()->Peers.size(), 1u);

  {
    std::lock_guard lk(mu);
    current.Peers.clear();  // a DisconnectPeersReq ended the peer
  }
  rec.Changed();
  rec.Flush();
  ASSERT_TRUE(onDisk());
  EXPECT_TRUE(onDisk()->Peers.empty());

  {
    std::lock_guard lk(mu);
    current.ReceivedAt = SecondsAgo(10);
  }
  rec.Changed();
  rec.Flush();
  EXPECT_EQ(onDisk()->ReceivedAt, SecondsAgo(60)) << "a newer receive time alone is no change";
  rec.Refresh();
  rec.Flush();
  EXPECT_EQ(onDisk()->ReceivedAt, SecondsAgo(10)) << "a lost connection writes the time it was last heard";

  rec.Hold();  // the daemon ends its peers on its way out
  {
    std::lock_guard lk(mu);
    current = GoodState();
    current.Peers.clear();
    current.VirtualIP = "100.64.0.3";
  }
  rec.Changed();
  rec.Flush();
  ASSERT_TRUE(onDisk());
  EXPECT_EQ(onDisk()->VirtualIP, "100.64.0.2") << "held: the file keeps the state to start from";

  rec.Arm();
  rec.Flush();
  EXPECT_EQ(onDisk()->VirtualIP, "100.64.0.3");
  rec.Forget();
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "DisconnectDevice, logout, disconnect: the file goes";
  rec.Changed();
  rec.Flush();
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "and stays gone until the next login";
}

}  // namespace
}  // namespace veltrane::tunnels::testing
