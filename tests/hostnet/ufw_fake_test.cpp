// Firewall rules against a stand-in "ufw" placed first on PATH, to produce the failures a real
// firewall rarely gives: a command that fails halfway, a missing program, an inactive firewall.
#include "hostnet/ufw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "hostnet/fake_ufw.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltrane::hostnet {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

const char kActive[] =
    "Status: active\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "10.1.2.0/24 443/tcp        ALLOW FWD   100.64.0.9                \n"
    "443/tcp                    ALLOW FWD   100.64.0.9\n"
    "10.1.2.0/24 80/tcp         ALLOW FWD   100.64.0.90\n"
    "5000:5010/udp              ALLOW FWD   100.64.0.90\n"
    "100.64.0.9 22/tcp          ALLOW FWD   100.64.0.19\n"
    "10.100.64.0.9 22/tcp       ALLOW FWD   100.64.0.29\n";

constexpr const char* kDevice = "vt-test0";

class FakeUfw : public FakeUfwOnPath {
 protected:
  FakeUfw() : FakeUfwOnPath(kActive) {}
  std::string ufw() const { return dir_.file("ufw"); }
};

hostnet::RemotePeer Gateway(std::string vip, std::vector<std::string> allowed) {
  hostnet::RemotePeer p;
  p.Name = "svc";
  p.Role = "U";
  p.VirtualIP = std::move(vip);
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST_F(FakeUfw, CheckReadsTheStatus) {
  EXPECT_TRUE(CheckUfwEnabled().active);
  dir_.write("status", "Status: inactive\n");
  const UfwStatus inactive = CheckUfwEnabled();
  EXPECT_FALSE(inactive.active);
  EXPECT_EQ(inactive.err.text(),
            "You need to enable UFW to run Veltrane as a Gateway, please enable by running "
            "\xE2\x80\x9Csudo ufw enable\xE2\x80\x9D");
  dir_.write("status", "ERROR: problem running iptables\n");
  EXPECT_EQ(CheckUfwEnabled().err.text(), "Unable to determine UFW status");

  // No ufw anywhere on PATH: the shell ends with 127.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const UfwStatus missing = CheckUfwEnabled();
  EXPECT_FALSE(missing.active);
  EXPECT_EQ(missing.err.text(), "exit status 127");
}

TEST_F(FakeUfw, AddsOneRulePerPortInOrder) {
  LogCapture log;
  addUfwRoutes(Gateway("100.64.0.9", {"tcp-10.1.2.0/24:80,443", "udp-10.9.0.5/32:8000-8080"}), kDevice);
  const std::vector<std::string> want = {
      "status",
      "route allow in on vt-test0 from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
      "route allow in on vt-test0 from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp",
      "route allow in on vt-test0 from 100.64.0.9 to 10.9.0.5/32 port 8000:8080 proto udp",
  };
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(log.text(), "");
}

TEST_F(FakeUfw, FailingCommandRollsBackItsText) {
  // Call 1 is the status check; call 3 is the second rule of the first text.
  dir_.write("fail_at", "3");
  LogCapture log;
  addUfwRoutes(Gateway("100.64.0.9", {"tcp-10.1.2.0/24:80,443,8080", "udp-db.example.com:53"}), kDevice);
  const std::vector<std::string> want = {
      "status",
      "route allow in on vt-test0 from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
      "route allow in on vt-test0 from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp",
      "route delete allow in on vt-test0 from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
      "route allow in on vt-test0 from 100.64.0.9 to db.example.com port 53 proto udp",
  };
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(log.contains("ERROR: Error excecuting ufw command " + ufw() +
                           " route allow in on vt-test0 from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp: Error: "
                           "exit status 1. ROLLING BACK...\n"))
      << log.text();

  // A failing delete during the rollback is logged and the next one still runs.
  ::unlink(dir_.file("calls").c_str());
  dir_.write("fail_at", "4 5");
  LogCapture log2;
  addUfwRoutes(Gateway("100.64.0.9", {"tcp-10.1.2.0/24:80,443,8080"}), kDevice);
  EXPECT_EQ(calls().size(), 6u);  // status, 3 adds (the third fails), 2 deletes (first fails)
  EXPECT_TRUE(log2.contains("ERROR: Error removing ufw command: Error: exit status 1\n"));
}

TEST_F(FakeUfw, ParseErrorStopsThePeer) {
  LogCapture log;
  addUfwRoutes(Gateway("100.64.0.9", {"udp-10.9.0.0/24:53", "tcp-10.1.2.0/24:70000,22",
                                      "udp-10.8.0.0/24:53"}), kDevice);
  const std::vector<std::string> want = {
      "status", "route allow in on vt-test0 from 100.64.0.9 to 10.9.0.0/24 port 53 proto udp"};
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(log.contains(
      "ERROR: Error creating ufw command: Error: Port number is not a valid port: 70000\\n\n"));
}

TEST_F(FakeUfw, OptionLikeValuesAreRefused) {
  LogCapture log;
  addUfwRoutes(Gateway("100.64.0.9", {"tcp--x.example.com:22"}), kDevice);
  addUfwRoutes(Gateway("--dry-run", {"tcp-10.1.2.0/24:22"}), kDevice);
  EXPECT_EQ(calls(), (std::vector<std::string>{"status", "status"}));
  EXPECT_TRUE(log.contains("ERROR: Error creating ufw command: Error: refusing ufw argument "
                           "\"-x.example.com\": it would be read as an option\n"))
      << log.text();
  EXPECT_TRUE(log.contains("refusing firewall rules from \"--dry-run\": not a single IPv4 address"));
}

TEST_F(FakeUfw, InactiveFirewallTurnsRulesOffForGood) {
  dir_.write("status", "Status: inactive\n");
  LogCapture log;
  addUfwRoutes(Gateway("100.64.0.9", {"tcp-10.1.2.0/24:80"}), kDevice);
  EXPECT_TRUE(UfwDisabled());
  EXPECT_TRUE(log.contains("ERROR: UFW: unable to run command: You need to enable UFW"));
  dir_.write("status", kActive);
  addUfwRoutes(Gateway("100.64.0.10", {"tcp-10.1.2.0/24:80"}), kDevice);
  EXPECT_EQ(calls(), std::vector<std::string>{"status"});  // not even checked again

  // Removal is not affected.
  removeGatewayRoutes("100.64.0.90");
  const std::vector<std::string> c = calls();
  ASSERT_GE(c.size(), 2u);
  // A rule to a network and a rule to any destination on a port range.
  EXPECT_EQ(c[c.size() - 2], "route delete allow from 100.64.0.90 to 10.1.2.0/24 port 80 proto tcp");
  EXPECT_EQ(c.back(), "route delete allow from 100.64.0.90 to any port 5000:5010 proto udp");
}

TEST_F(FakeUfw, RemovalDeletesOnlyTheAddressesOwnRules) {
  LogCapture log;
  removeGatewayRoutes("100.64.0.9");
  const std::vector<std::string> want = {
      "status",
      "route delete allow from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp",
      "route delete allow from 100.64.0.9 to any port 443 proto tcp",
      // The address as a destination is a mention too; 100.64.0.90 and 10.100.64.0.9 are not.
      "route delete allow from 100.64.0.19 to 100.64.0.9 port 22 proto tcp",
  };
  EXPECT_EQ(calls(), want);

  // No rule names the address: grep's status comes back as the error and nothing runs.
  ::unlink(dir_.file("calls").c_str());
  removeGatewayRoutes("100.64.0.77");
  EXPECT_EQ(calls(), std::vector<std::string>{"status"});
  EXPECT_TRUE(log.contains("ERROR: Error creating ufw command: Error: exit status 1\n"));

  // A failing delete is logged and the next one still runs.
  ::unlink(dir_.file("calls").c_str());
  dir_.write("fail_at", "2");
  removeGatewayRoutes("100.64.0.9");
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_TRUE(log.contains("ERROR: Error excecuting ufw command " + ufw() +
                           " route delete allow from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp: "
                           "Error: exit status 1.\n"));
}

TEST_F(FakeUfw, AddressIsNeverAPatternOrOption) {
  dir_.write("status", "10.1.2.0 22/tcp ALLOW FWD 100.64.0.9\n-e 1/tcp ALLOW FWD x\n");
  EXPECT_TRUE(getRulesFromIP("100.64.0.").err);  // "." is no wildcard and no partial word
  EXPECT_TRUE(getRulesFromIP("100x64x0x9").err);
  const RuleLines dash = getRulesFromIP("-e");
  ASSERT_FALSE(dash.err);
  ASSERT_EQ(dash.lines.size(), 1u);
  // The rule line starts with "-e": its delete command is refused, not run.
  LogCapture log;
  EXPECT_TRUE(closeConnectionFromIP("-e").commands.empty());
  EXPECT_TRUE(log.contains("refusing ufw argument \"-e\""));
}

TEST(UfwCommands, AllowAndRemoveVectors) {
  const UfwCommands cmds = allow(kDevice, "100.64.0.9", "tcp-10.1.2.0/24:80,8000-8080;udp-10.0.0.1:53");
  ASSERT_FALSE(cmds.err);
  const std::vector<Command> want = {
      {"ufw", {"route", "allow", "in", "on", "vt-test0", "from", "100.64.0.9", "to", "10.1.2.0/24", "port", "80", "proto", "tcp"}},
      {"ufw",
       {"route", "allow", "in", "on", "vt-test0", "from", "100.64.0.9", "to", "10.1.2.0/24", "port", "8000:8080", "proto", "tcp"}},
      {"ufw", {"route", "allow", "in", "on", "vt-test0", "from", "100.64.0.9", "to", "10.0.0.1", "port", "53", "proto", "udp"}},
  };
  EXPECT_EQ(cmds.commands, want);
  EXPECT_EQ(createRemoveRuleCommand(want[1]),
            (Command{"ufw", {"route", "delete", "allow", "in", "on", "vt-test0", "from", "100.64.0.9", "to", "10.1.2.0/24",
                             "port", "8000:8080", "proto", "tcp"}}));

  // One bad entry spoils the whole text, even beside valid ones.
  ::testing::internal::CaptureStdout();
  const UfwCommands bad = allow(kDevice, "100.64.0.9", "tcp-10.1.2.0/24:80;tcp-10.1.2.0/40:80");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bad.commands.empty());
  EXPECT_EQ(bad.err.text(), "Mask value not valid: 40 - <nil>");
}

// A rule's source is the peer's virtual IP as the controller gave it: anything but one IPv4
// address (ufw reads "any" as every host) opens nothing, and the rule needs a device to bind to.
TEST(UfwCommands, SourceAndDeviceAreCheckedFirst) {
  struct Case {
    std::string device, source, error;
  } cases[] = {
      {kDevice, "any", "refusing firewall rules from \"any\": not a single IPv4 address"},
      {kDevice, "0.0.0.0/0", "refusing firewall rules from \"0.0.0.0/0\": not a single IPv4 address"},
      {kDevice, "100.64.0.0/10", "refusing firewall rules from \"100.64.0.0/10\": not a single IPv4 address"},
      {kDevice, "100.64.0.9 ", "refusing firewall rules from \"100.64.0.9 \": not a single IPv4 address"},
      {kDevice, "", "refusing firewall rules from \"\": not a single IPv4 address"},
      {kDevice, "fd00::9", "refusing firewall rules from \"fd00::9\": not a single IPv4 address"},
      {kDevice, "gw.example.com", "refusing firewall rules from \"gw.example.com\": not a single IPv4 address"},
      {"", "100.64.0.9", "refusing firewall rules: no tunnel device to bind them to"},
      {"-vt0", "100.64.0.9", "refusing firewall rules on device \"-vt0\""},
      {"vt0 any", "100.64.0.9", "refusing firewall rules on device \"vt0 any\""},
      {"a-name-longer-than-15", "100.64.0.9", "refusing firewall rules on device \"a-name-longer-than-15\""},
  };
  for (const Case& c : cases) {
    const UfwCommands cmds = allow(c.device, c.source, "tcp-10.1.2.0/24:80");
    EXPECT_TRUE(cmds.commands.empty()) << c.device << " " << c.source;
    EXPECT_EQ(cmds.err.text(), c.error);
  }
}

}  // namespace
}  // namespace veltrane::hostnet
