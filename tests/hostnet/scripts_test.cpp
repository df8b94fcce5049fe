#include "hostnet/scripts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "core/client.h"
#include "core/config.h"
#include "support/client_record.h"
#include "support/log_capture.h"
#include "hostnet/script_env.h"
#include "support/temp_dir.h"

namespace veltrane::hostnet {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using Vars = std::map<std::string, std::string>;

// A script that writes its VT_ variables to <dir>/<name>.env, prints a line and exits with the
// status in <dir>/status (0 when there is none).
std::string DumpScript(const TempDir& dir, const std::string& name) {
  dir.write(name,
            "#!/bin/bash\n"
            "env | grep '^VT_' | sort > '" + dir.file(name + ".env") + ".tmp'\n"
            "mv '" + dir.file(name + ".env") + ".tmp' '" + dir.file(name + ".env") + "'\n"
            "echo \"ran $VT_OP\"\n"
            "exit $(cat '" + dir.file("status") + "' 2>/dev/null || echo 0)\n",
            true);
  return dir.file(name);
}

Vars ReadVars(const TempDir& dir, const std::string& name) {
  Vars v;
  std::istringstream in(dir.read(name + ".env"));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

hostnet::RemotePeer Peer(std::string name, std::string vip, std::string endpoint,
                       std::vector<std::string> allowed) {
  hostnet::RemotePeer p;
  p.Name = std::move(name);
  p.VirtualIP = std::move(vip);
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs = std::move(allowed);
  return p;
}

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessScriptEnvironment().Reset();
    // Left over from an earlier daemon run: every operation that touches these clears them.
    ::setenv("VT_ALLOWEDIP1_MASK", "255.0.0.0", 1);
    ::setenv("VT_ALLOWEDIP7", "10.7.0.0", 1);
    ctx_.upScript = DumpScript(dir_, "up");
    ctx_.virtualIP = "100.64.0.7/16";
    ctx_.sourceNetwork = "192.168.10.0/24";
  }
  void TearDown() override {
    ::unsetenv("VT_ALLOWEDIP1_MASK");
    ::unsetenv("VT_ALLOWEDIP7");
    ProcessScriptEnvironment().Reset();
  }
  TempDir dir_;
  ScriptContext ctx_;
};

TEST_F(Scripts, UpSetsEveryVariableOfThePeer) {
  LogCapture log;
  upScript(Peer("web", "100.64.1.10", "203.0.113.5:51820", {"10.1.0.0/16;10.2.0.5", ""}), ctx_);
  const Vars want = {
      {"VT_OP", "UP"},
      {"VT_REMOTE_NAME", "web"},
      {"VT_REMOTE_IP", "100.64.1.10"},
      {"VT_REMOTE_PUBLIC_IP", "203.0.113.5"},
      {"VT_REMOTE_PUBLIC_PORT", "51820"},
      {"VT_LOCAL_IP", "100.64.0.7"},
      {"VT_SOURCE_NETWORK", "192.168.10.0/24"},
      {"VT_SUBNET_MASK", "255.255.0.0"},
      {"VT_SUBNET_BITS", "16"},
      {"VT_GRE_ID", "40010a"},
      {"VT_ALLOWEDIP1", "10.1.0.0"},
      {"VT_ALLOWEDIP1_BITS", "16"},
      {"VT_ALLOWEDIP2", "10.2.0.5"},
      {"VT_ALLOWEDIP2_BITS", "32"},
  };
  EXPECT_EQ(ReadVars(dir_, "up"), want);
  EXPECT_TRUE(log.contains("INFO: vip: 100.64.1.10 GRE_ID: 40010a\n"));
  // The script's output is a value: its line breaks are escaped, the format's are kept.
  EXPECT_TRUE(log.contains("INFO: Exec " + ctx_.upScript + " UP\nran UP\\n\n")) << log.text();
  // The daemon's own environment is never written.
  EXPECT_EQ(std::getenv("VT_OP"), nullptr);
  EXPECT_STREQ(std::getenv("VT_ALLOWEDIP1_MASK"), "255.0.0.0");
}

TEST_F(Scripts, VariablesCarryFromRunToRunAsTheTableSays) {
  ctx_.virtualIP = "100.64.0.7";
  upScript(Peer("a", "100.64.1.10", "203.0.113.5", {"10.1.0.0/16", "10.3.0.0/24"}), ctx_);
  Vars up = ReadVars(dir_, "up");
  EXPECT_EQ(up["VT_SUBNET_MASK"], "255.255.255.255");
  EXPECT_EQ(up["VT_SUBNET_BITS"], "32");
  EXPECT_EQ(up["VT_REMOTE_PUBLIC_PORT"], "");  // no port in the endpoint
  EXPECT_EQ(up["VT_ALLOWEDIP2"], "10.3.0.0");   // texts are numbered one after another
  EXPECT_EQ(up["VT_ALLOWEDIP2_BITS"], "24");
  EXPECT_EQ(up.count("VT_ALLOWEDIP3"), 0u);

  // A peer without allowed IPs clears what the earlier run set; only up_script is configured,
  // so DOWN runs it.
  downScript(Peer("b", "100.64.1.11", "[fd00::1]:51820", {}), ctx_);
  Vars down = ReadVars(dir_, "up");
  EXPECT_EQ(down["VT_OP"], "DOWN");
  EXPECT_EQ(down["VT_REMOTE_NAME"], "b");
  EXPECT_EQ(down["VT_REMOTE_PUBLIC_IP"], "[fd00");
  EXPECT_EQ(down["VT_REMOTE_PUBLIC_PORT"], "");
  for (int i = 0; i <= 15; ++i) {
    EXPECT_EQ(down.count("VT_ALLOWEDIP" + std::to_string(i)), 0u) << i;
  }

  // START touches VT_OP only: the remote variables stay as DOWN left them.
  startupScript(ctx_);
  Vars start = ReadVars(dir_, "up");
  EXPECT_EQ(start["VT_OP"], "START");
  EXPECT_EQ(start["VT_REMOTE_NAME"], "b");
  EXPECT_EQ(start["VT_GRE_ID"], "40010b");

  // SHUTDOWN removes the remote ones and sets the node's.
  ctx_.virtualIP = "100.64.0.8/24";
  shutdownScript(ctx_);
  const Vars want = {
      {"VT_OP", "SHUTDOWN"},       {"VT_LOCAL_IP", "100.64.0.8"},
      {"VT_SUBNET_MASK", "255.255.255.0"}, {"VT_SUBNET_BITS", "24"},
      {"VT_SOURCE_NETWORK", "192.168.10.0/24"},
  };
  EXPECT_EQ(ReadVars(dir_, "up"), want);
}

TEST_F(Scripts, DownScriptPreferredAndMissingFiles) {
  ctx_.downScript = DumpScript(dir_, "down");
  downScript(Peer("a", "100.64.1.10", "", {}), ctx_);
  EXPECT_EQ(ReadVars(dir_, "down")["VT_OP"], "DOWN");
  shutdownScript(ctx_);
  EXPECT_EQ(ReadVars(dir_, "down")["VT_OP"], "SHUTDOWN");

  LogCapture log;
  ScriptContext none;
  none.virtualIP = "100.64.0.7";
  downScript(Peer("ssh", "100.64.1.10", "", {}), none);
  upScript(Peer("ssh", "100.64.1.10", "", {}), none);
  startupScript(none);
  shutdownScript(none);
  EXPECT_EQ(log.text().substr(27), "INFO: PeerDown script not run for ssh - script file not specified\n");
}

TEST_F(Scripts, FailingScriptIsLoggedWithItsOutput) {
  dir_.write("status", "3");
  LogCapture log;
  upScript(Peer("a", "100.64.1.10", "", {}), ctx_);
  const std::string text = log.text();
  const auto failed = text.find("ERROR: Failed to run " + ctx_.upScript + ": exit status 3\n");
  const auto exec = text.find("INFO: Exec " + ctx_.upScript + " UP\nran UP\\n\n");
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(exec, std::string::npos) << text;
  EXPECT_LT(failed, exec);

  ScriptContext missing = ctx_;
  missing.upScript = dir_.file("absent.sh");
  startupScript(missing);
  EXPECT_TRUE(log.contains("ERROR: Failed to run " + missing.upScript +
                           ": exec " + missing.upScript + ": No such file or directory\n"));
  EXPECT_TRUE(log.contains("INFO: Exec " + missing.upScript + " START\n\n")) << log.text();
}

TEST_F(Scripts, ConcurrentRunsDoNotMix) {
  // Two tasks run scripts for different peers at once; every run must see one peer whole.
  const std::string a = DumpScript(dir_, "a"), b = DumpScript(dir_, "b");
  auto run = [&](const std::string& file, const std::string& name, const std::string& vip,
                 const std::string& allowed, const std::string& op) {
    ScriptContext ctx = ctx_;
    for (int i = 0; i < 40; ++i) {
      upDownScript(Peer(name, vip, vip + ":1", {allowed}), file, op, ctx);
      Vars v = ReadVars(dir_, name == "pa" ? "a" : "b");
      ASSERT_EQ(v["VT_REMOTE_NAME"], name);
      ASSERT_EQ(v["VT_REMOTE_IP"], vip);
      ASSERT_EQ(v["VT_OP"], op);
      ASSERT_EQ(v["VT_ALLOWEDIP1"], allowed);
    }
  };
  std::thread t1(run, a, "pa", "100.64.1.1", "10.1.0.1", "UP");
  std::thread t2(run, b, "pb", "100.64.1.2", "10.2.0.2", "DOWN");
  t1.join();
  t2.join();
}

TEST_F(Scripts, NodeContextFromConfigurationAndClient) {
  core::Config.Client.UpScript = "up.sh";
  core::Config.Client.DownScript = ctx_.upScript;
  testing_support::TestClientData clientData;
  clientData.Update([](core::ClientFields& c) {
    c.VirtualIP = "100.64.0.7/16";
    c.SourceNetwork = "192.168.10.0/24";
  });
  const ScriptContext ctx = NodeScriptContext(clientData);
  EXPECT_EQ(ctx.upScript, "/etc/veltrane/up.sh");
  EXPECT_EQ(ctx.downScript, ctx_.upScript);
  EXPECT_EQ(ctx.virtualIP, "100.64.0.7/16");
  EXPECT_EQ(ctx.sourceNetwork, "192.168.10.0/24");

  shutdownScript(ctx);  // runs the down script, which here is the dumping one
  EXPECT_EQ(ReadVars(dir_, "up")["VT_SUBNET_MASK"], "255.255.0.0");
}

TEST(IpParse, Table) {
  struct Case {
    std::string text;
    ParsedAddress want;
  };
  const std::vector<Case> cases = {
      {"100.64.0.7/16", {"100.64.0.7", "255.255.0.0", 16}},
      {"100.64.0.7", {"100.64.0.7", "255.255.255.255", 32}},
      {" 100.64.0.7/20 ", {"100.64.0.7", "255.255.240.0", 20}},
      {"100.64.0.7/0", {"100.64.0.7", "0.0.0.0", 0}},
      {"fd00::7/64", {"fd00::7", "255.255.255.255", 64}},
      {"fd00::7/12", {"fd00::7", "255.240.0.0", 12}},
      {"", {"", "", 0}},
      {"100.64.0.7/33", {"", "", 0}},
      {"100.64.0.07", {"", "", 0}},
      {"100.64.0.7/x", {"", "", 0}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    const ParsedAddress got = ipParse(c.text);
    EXPECT_EQ(got.address, c.want.address) << c.text;
    EXPECT_EQ(got.mask, c.want.mask) << c.text;
    EXPECT_EQ(got.bits, c.want.bits) << c.text;
  }
  EXPECT_TRUE(log.contains("ERROR: address '/32' not in CIDR format\n"));
  EXPECT_TRUE(log.contains("ERROR: address '100.64.0.7/33' not in CIDR format\n"));
}

TEST(GenGreId, LastThreeBytes) {
  hostnet::RemotePeer p;
  for (auto [vip, want] : std::vector<std::pair<std::string, std::string>>{
           {"100.64.1.10", "40010a"}, {"10.0.0.1", "000001"}, {"fd00::ab:cdef", "abcdef"},
           {"", ""}, {"100.64.1.10/24", ""}, {"peer", ""}}) {
    p.VirtualIP = vip;
    EXPECT_EQ(GenGreId(p), want) << vip;
  }
}

}  // namespace
}  // namespace veltrane::hostnet
