// Reading "ufw status verbose" for the gateway's WireGuard port, on output taken from a real
// ufw with the rules an operator typically has.
#include "hostnet/ufw_port_check.h"

#include <gtest/gtest.h>

namespace veltrane::hostnet {
namespace {

// Builds a whole listing around what a case varies: the text after "Default:" and a single rule
// line, passed without its line end because one is added here. An empty rules text leaves the
// table header with nothing but a blank line below it.
std::string Status(const std::string& defaults, const std::string& rules) {
  return "Status: active\nLogging: on (low)\nDefault: " + defaults +
         "\nNew profiles: skip\n\n"
         "To                         Action      From\n"
         "--                         ------      ----\n" +
         rules + "\n";
}
// Incoming is denied here, so in a case that uses this default a true result can come only from
// the rule line. The word "allow" still stands in it for outgoing traffic, so the "no rule at all"
// case also shows that the default must be read by direction.
const std::string kDeny = "deny (incoming), allow (outgoing), disabled (routed)";

// A rule counts when its action is ALLOW or LIMIT, its direction is IN, and its port and protocol
// cover 51820/udp; a missing protocol covers both. 51000:52000 holds the port, while 51821:52000
// starts one above it. A rule narrowed to an interface, a destination address or a source network
// still counts as letting peers in.
TEST(UfwPortCheck, RulesThatDoAndDoNotLetPeersIn) {
  struct Case {
    const char* name;
    std::string status;
    bool allowed;
  } cases[] = {
      {"udp rule for the port", Status(kDeny, "51820/udp                  ALLOW IN    Anywhere"), true},
      {"rule for the port on both protocols", Status(kDeny, "51820                      ALLOW IN    Anywhere"), true},
      {"v6 rule only", Status(kDeny, "51820/udp (v6)             ALLOW IN    Anywhere (v6)"), true},
      {"range holding the port", Status(kDeny, "51000:52000/udp            ALLOW IN    Anywhere"), true},
      {"list holding the port", Status(kDeny, "500,51820/udp              ALLOW IN    Anywhere"), true},
      {"on one interface", Status(kDeny, "51820/udp on eth0          ALLOW IN    Anywhere"), true},
      {"rate limited", Status(kDeny, "51820/udp                  LIMIT IN    Anywhere"), true},
      {"to one address", Status(kDeny, "10.99.0.2 51820/udp        ALLOW IN    Anywhere"), true},
      {"everything from a network", Status(kDeny, "Anywhere                   ALLOW IN    10.0.0.0/8"), true},
      {"incoming allowed by default", Status("allow (incoming), allow (outgoing), disabled (routed)", ""), true},
      {"no rule at all", Status(kDeny, ""), false},
      {"tcp only", Status(kDeny, "51820/tcp                  ALLOW IN    Anywhere"), false},
      {"another port", Status(kDeny, "22                         ALLOW IN    Anywhere"), false},
      {"range beside the port", Status(kDeny, "51821:52000/udp            ALLOW IN    Anywhere"), false},
      {"list without the port", Status(kDeny, "80,443/udp                 ALLOW IN    Anywhere"), false},
      {"denied", Status(kDeny, "51820/udp                  DENY IN     Anywhere"), false},
      {"outgoing only", Status(kDeny, "51820/udp                  ALLOW OUT   Anywhere"), false},
      {"forwarded only", Status(kDeny, "10.10.0.0/24 51820/udp     ALLOW FWD   100.64.0.2"), false},
      {"an application profile", Status(kDeny, "OpenSSH                    ALLOW IN    Anywhere"), false},
      {"all of udp", Status(kDeny, "Anywhere/udp               ALLOW IN    Anywhere"), true},
      {"all of tcp", Status(kDeny, "Anywhere/tcp               ALLOW IN    Anywhere"), false},
  };
  // EXPECT_EQ goes on after a failure, so one run reports each wrong row, told apart by its name.
  for (const Case& c : cases) EXPECT_EQ(UfwAllowsUdpPort(c.status, 51820), c.allowed) << c.name;
}

}  // namespace
}  // namespace veltrane::hostnet
