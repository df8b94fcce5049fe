// Gateway firewall rules with the real ufw, inside a namespace of the test's own. ufw keeps its
// configuration in /etc/ufw, which every namespace shares: the test saves those files, enables
// the firewall in its namespace only, resets it at the end and puts the files back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "hostnet/ufw.h"
#include "hostnet/ufw_journal.h"
#include "netns/hostnet_netns.h"

namespace veltrane::hostnet {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::Netns;

// The files directly in /etc/ufw as they were; restored, and new ones removed, at the end.
class UfwFilesGuard {
 public:
  UfwFilesGuard() {
    for (const auto& e : fs::directory_iterator(kDir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      saved_[e.path()] = {s.str(), fs::status(e.path()).permissions()};
    }
  }
  ~UfwFilesGuard() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kDir, ec)) {
      if (e.is_regular_file() && saved_.count(e.path()) == 0) fs::remove(e.path(), ec);
    }
    for (const auto& [path, file] : saved_) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << file.text;
      fs::permissions(path, file.perms, ec);
    }
  }

 private:
  static constexpr const char* kDir = "/etc/ufw";
  struct File {
    std::string text;
    fs::perms perms;
  };
  std::map<fs::path, File> saved_;
};

// ufw inside the namespace: enabled by the test, reset when the test ends.
class RealUfw : public ::testing::Test {
 protected:
  void SetUp() override { ResetUfwDisabled(); }
  void TearDown() override {
    Ufw({"--force", "reset"});
    ResetUfwDisabled();
  }
  static std::string Ufw(std::vector<std::string> args) {
    return Netns::Must(Command{"ufw", std::move(args)});
  }
  // The rule lines of "ufw status", blanks squeezed.
  static std::vector<std::string> Rules() {
    std::vector<std::string> out;
    std::istringstream in(Ufw({"status"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string joined;
      for (std::string f; fields >> f;) joined += (joined.empty() ? "" : " ") + f;
      if (joined.find(" FWD ") != std::string::npos) out.push_back(joined);
    }
    return out;
  }

  UfwFilesGuard files_;  // declared first: restored after the namespace is gone
  Netns ns_;
};

hostnet::RemotePeer Peer(std::string vip, std::vector<std::string> allowed) {
  hostnet::RemotePeer p;
  p.Name = "svc-" + vip;
  p.Role = "U";
  p.VirtualIP = std::move(vip);
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST_F(RealUfw, InactiveFirewallIsReported) {
  LogCapture log;
  const UfwStatus s = CheckUfwEnabled();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.err.text(),
            "You need to enable UFW to run Veltrane as a Gateway, please enable by running "
            "\xE2\x80\x9Csudo ufw enable\xE2\x80\x9D");
  addGatewayRoutes(Peer("100.64.0.9", {"tcp-10.1.2.0/24:80"}), "vt0");
  EXPECT_TRUE(UfwDisabled());
  // Enabling it later changes nothing for this process.
  Ufw({"--force", "enable"});
  addGatewayRoutes(Peer("100.64.0.9", {"tcp-10.1.2.0/24:80"}), "vt0");
  EXPECT_TRUE(Rules().empty());
}

// The state directory of a journal, removed at the end.
struct StateDir {
  fs::path p = fs::temp_directory_path() / ("vt-ufw-journal-" + std::to_string(::getpid()));
  ~StateDir() { fs::remove_all(p); }
};

TEST_F(RealUfw, RulesOpenedAndRemovedPerPeer) {
  Ufw({"--force", "enable"});
  EXPECT_TRUE(CheckUfwEnabled().active);
  StateDir state;
  UfwJournal journal(state.p, "vt0");
  LogCapture log;

  addGatewayRoutes(Peer("100.64.0.9", {"tcp-10.1.2.0/24:80,443", "udp-10.9.0.5/32:5000-5010"}), "vt0", &journal);
  addUfwRoutes(Peer("100.64.0.90", {"tcp-10.1.2.0/24:22"}), "vt0", &journal);
  // The second command of this text fails in ufw (it takes no host names), so the first rule
  // of the text is deleted again; the next text still gets its rule.
  addUfwRoutes(Peer("100.64.0.50", {"tcp-10.7.0.0/24:80;tcp-db.example.com:22", "tcp-10.8.0.1/32:8"}), "vt0", &journal);
  // A rule to any destination, as an operator might have added for the peer.
  Ufw({"route", "allow", "from", "100.64.0.9", "to", "any", "port", "8443", "proto", "tcp"});

  // Each rule opens the policy's whole network, only for traffic that comes in on the tunnel
  // device; ufw shows a /32 as the bare address.
  const std::vector<std::string> want = {
      "10.1.2.0/24 80/tcp ALLOW FWD 100.64.0.9 on vt0",
      "10.1.2.0/24 443/tcp ALLOW FWD 100.64.0.9 on vt0",
      "10.9.0.5 5000:5010/udp ALLOW FWD 100.64.0.9 on vt0",
      "10.1.2.0/24 22/tcp ALLOW FWD 100.64.0.90 on vt0",
      "10.8.0.1 8/tcp ALLOW FWD 100.64.0.50 on vt0",
      "8443/tcp ALLOW FWD 100.64.0.9",
  };
  EXPECT_EQ(Rules(), want);
  EXPECT_TRUE(log.contains("ROLLING BACK...")) << log.text();

  // Removal deletes what this node opened, by its recorded words; the operator's rule stays.
  removeGatewayRoutes("100.64.0.9", &journal);
  EXPECT_EQ(Rules(), (std::vector<std::string>{"10.1.2.0/24 22/tcp ALLOW FWD 100.64.0.90 on vt0",
                                               "10.8.0.1 8/tcp ALLOW FWD 100.64.0.50 on vt0",
                                               "8443/tcp ALLOW FWD 100.64.0.9"}));
  removeGatewayRoutes("100.64.0.90", &journal);
  removeGatewayRoutes("100.64.0.50", &journal);
  EXPECT_EQ(Rules(), (std::vector<std::string>{"8443/tcp ALLOW FWD 100.64.0.9"}));
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_EQ(log.text().find(" route delete "), std::string::npos) << "every delete succeeded\n" << log.text();
}

// A controller that names "any" as a peer's virtual IP gets no rule at all: ufw would read it as
// every source, and the application network would be open to the whole LAN.
TEST_F(RealUfw, ASourceThatIsNoSingleAddressOpensNothing) {
  Ufw({"--force", "enable"});
  StateDir state;
  UfwJournal journal(state.p, "vt0");
  LogCapture log;
  for (const char* vip : {"any", "0.0.0.0/0", "100.64.0.0/10", "100.64.0.9 to any"}) {
    addGatewayRoutes(Peer(vip, {"tcp-10.1.2.0/24:80"}), "vt0", &journal);
  }
  EXPECT_TRUE(Rules().empty());
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_TRUE(log.contains("refusing firewall rules from \"any\": not a single IPv4 address")) << log.text();
}

// A run that ends without removing its rules (killed) leaves its journal; the next start
// deletes exactly those rules in ufw, whatever form ufw shows them in.
TEST_F(RealUfw, TheNextStartRemovesTheRulesOfARunThatDied) {
  Ufw({"--force", "enable"});
  StateDir stateDir;
  const fs::path& state = stateDir.p;
  LogCapture log;
  {
    UfwJournal died(state, "vt0");
    addUfwRoutes(Peer("100.64.0.9", {"tcp-10.1.2.0/24:80", "udp-10.9.0.5/32:5000-5010"}), "vt0", &died);
    // A rule as an earlier version recorded it, without the device: still removed.
    Command earlier{"ufw", {"route", "allow", "from", "100.64.0.9", "to", "10.3.0.0/24", "port", "80", "proto", "tcp"}};
    died.Record(earlier);
    Ufw(earlier.args);
  }
  // An operator's rule for the same peer is not the journal's to remove.
  Ufw({"route", "allow", "from", "100.64.0.9", "to", "any", "port", "8443", "proto", "tcp"});
  ASSERT_EQ(Rules().size(), 4u);

  UfwJournal next(state, "vt0");
  next.RemoveStaleRules();
  EXPECT_EQ(Rules(), (std::vector<std::string>{"8443/tcp ALLOW FWD 100.64.0.9"}));
  EXPECT_TRUE(next.Entries().empty());
  EXPECT_FALSE(fs::exists(next.file()));
  EXPECT_NE(log.text().find("INFO: UFW: removing rule left by an earlier run: "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace veltrane::hostnet
