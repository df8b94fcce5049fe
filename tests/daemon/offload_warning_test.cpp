// The TUN offloads the kernel refused, as the info warnings the device's start raises.
#include <gtest/gtest.h>
#include <linux/if_tun.h>

#include "daemon/wg_main.h"
#include "health/warnings.h"

namespace veltrane::daemon {
namespace {

TEST(RefusedTunOffloads, OneWarningForTheFirstOffloadRefused) {
  constexpr unsigned kBase = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  constexpr unsigned kUso = 0x20 | 0x40;
  struct Case {
    bool vnet;
    unsigned offloads;
    std::vector<std::string> subjects;
  } cases[] = {
      {true, kBase | TUN_F_TSO_ECN | kUso, {}},
      {true, kBase | kUso, {}},                      // ECN is optional
      {true, kBase | TUN_F_TSO_ECN, {"tun-uso"}},  // a kernel before 6.2
      {true, kBase | 0x20, {"tun-uso"}},             // half of USO is none
      {true, TUN_F_CSUM, {"tun-tso"}},
      {true, 0, {"tun-tso"}},
      {false, 0, {"tun-vnet-hdr"}},
  };
  for (const Case& c : cases) {
    health::Warnings warnings;
    ReportRefusedTunOffloads(c.vnet, c.offloads, warnings);
    std::vector<std::string> subjects;
    for (const health::Warning& w : warnings.Snapshot()) {
      EXPECT_EQ(w.code, "offload-refused");
      EXPECT_EQ(w.severity, health::Severity::kInfo);
      EXPECT_FALSE(w.cutsConnectivity);
      subjects.push_back(w.subject);
    }
    EXPECT_EQ(subjects, c.subjects) << "vnet " << c.vnet << " offloads " << c.offloads;
  }
}

}  // namespace
}  // namespace veltrane::daemon
