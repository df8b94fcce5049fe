// The host's health checks over fake probes: which warning each cause raises, on which role,
// that it clears when the cause goes, and that an unreadable probe keeps the last verdict.
#include "hostnet/host_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "health/warning_codes.h"

namespace veltrane::hostnet {
namespace {

using namespace std::chrono_literals;

// Holds the warnings that stand at the moment: raising a code again replaces its entry and
// clearing removes it. The subject is ignored, so two warnings of one code would share an entry.
// The map sorts by code, which is why the expected lists in the tests are alphabetical.
struct RecordingSink : health::WarningSink {
  std::map<std::string, health::WarningSpec> standing;  // by code
  void Raise(const health::WarningSpec& w) override { standing[w.code] = w; }
  void Clear(std::string_view code, std::string_view) override { standing.erase(std::string(code)); }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& [code, w] : standing) out.push_back(code);
    return out;
  }
};

// Starts out healthy. The probes read these fields through a pointer to this object, so a test can
// change them between passes, and the object must outlive the checks that use it.
struct FakeHost {
  UfwPortState ufw = UfwPortState::kAllowed;
  // No value stands for a setting that could not be read, which is different from false.
  std::optional<bool> forwarding = true;
  int logError = 0;
  int askedPort = 0;
  HostProbes probes() {
    return HostProbes{[this](int port) {
                        askedPort = port;
                        return ufw;
                      },
                      [this] { return forwarding; }, [this] { return logError; }};
  }
};

HostCheckSettings Settings(bool gateway) {
  HostCheckSettings s;
  s.gateway = gateway;
  s.wireguardPort = [] { return 51820; };
  return s;
}

// The ufw and forwarding checks concern gateways only: a client with both at fault raises nothing,
// while a full log disk is reported on either role.
TEST(HostChecks, EachCauseRaisesItsWarningAndClearsWhenItGoes) {
  struct Case {
    const char* name;
    bool gateway;
    UfwPortState ufw;
    std::optional<bool> forwarding;
    int logError;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"healthy gateway", true, UfwPortState::kAllowed, true, 0, {}},
      {"ufw drops the port", true, UfwPortState::kBlocked, true, 0, {"ufw-port-blocked"}},
      {"forwarding off", true, UfwPortState::kAllowed, false, 0, {"ip-forwarding-off"}},
      {"both, and a full disk", true, UfwPortState::kBlocked, false, ENOSPC,
       {"ip-forwarding-off", "log-file-unwritable", "ufw-port-blocked"}},
      {"a client is no gateway", false, UfwPortState::kBlocked, false, 0, {}},
      {"a client's full disk", false, UfwPortState::kAllowed, true, ENOSPC, {"log-file-unwritable"}},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    FakeHost host;
    HostChecks checks(sink, host.probes());
    host.ufw = c.ufw;
    host.forwarding = c.forwarding;
    host.logError = c.logError;
    checks.RunOnce(Settings(c.gateway));
    EXPECT_EQ(sink.codes(), c.want) << c.name;
    for (const auto& [code, w] : sink.standing) {
      EXPECT_EQ(w.severity, health::Severity::kError) << c.name << " " << code;
      // A blocked port or missing forwarding stops traffic; an unwritable log does not, though it
      // is an error as well.
      EXPECT_EQ(w.cutsConnectivity, code != "log-file-unwritable") << c.name << " " << code;
    }
    if (c.gateway) EXPECT_EQ(host.askedPort, 51820) << c.name;
    // The causes go: the next pass clears everything.
    host.ufw = UfwPortState::kAllowed;
    host.forwarding = true;
    host.logError = 0;
    // The same checks and sink as in the first pass, so an empty sink means that the raised
    // warnings were really cleared.
    checks.RunOnce(Settings(c.gateway));
    EXPECT_TRUE(sink.standing.empty()) << c.name;
  }
}

TEST(HostChecks, AnUnreadableProbeKeepsTheLastVerdict) {
  RecordingSink sink;
  FakeHost host;
  HostChecks checks(sink, host.probes());
  host.ufw = UfwPortState::kBlocked;
  host.forwarding = false;
  // The first pass sets the verdict that the second, with both probes unreadable, must neither
  // clear nor forget.
  checks.RunOnce(Settings(true));
  host.ufw = UfwPortState::kUnknown;
  host.forwarding = std::nullopt;
  checks.RunOnce(Settings(true));
  EXPECT_EQ(sink.codes(), (std::vector<std::string>{"ip-forwarding-off", "ufw-port-blocked"}));
  EXPECT_NE(sink.standing["ufw-port-blocked"].text.find("udp port 51820"), std::string::npos);
}

// Port 0 means that the port is not known yet. The probe would answer blocked, so the empty sink
// is what shows that no verdict was drawn; askedPort is 0 whether the probe was skipped or asked
// about port 0.
TEST(HostChecks, NoPortYetMeansNoUfwVerdict) {
  RecordingSink sink;
  FakeHost host;
  host.ufw = UfwPortState::kBlocked;
  HostChecks checks(sink, host.probes());
  HostCheckSettings s = Settings(true);
  s.wireguardPort = [] { return 0; };
  checks.RunOnce(s);
  EXPECT_EQ(host.askedPort, 0);
  EXPECT_TRUE(sink.standing.empty());
}

TEST(HostChecks, TheTaskPassesAtOnceThenEveryInterval) {
  RecordingSink sink;
  // Atomic because the task raises it from its own thread while the test polls it.
  std::atomic<int> passes{0};
  HostProbes probes{[](int) { return UfwPortState::kAllowed; }, [] { return std::optional<bool>(true); },
                    [&] {
                      // Passes are counted in the log probe because it is used on a client too,
                      // where the ufw and forwarding verdicts play no part.
                      ++passes;
                      return 0;
                    }};
  {
    HostChecks checks(sink, probes);
    HostCheckSettings s = Settings(false);
    // Short enough that the third pass comes after about 40 ms, the first being made at once.
    s.interval = 20ms;
    checks.Start(s);
    while (passes.load() < 3) std::this_thread::sleep_for(2ms);
  }  // the destructor ends the task (a task left running would outlive `passes`)
}

}  // namespace
}  // namespace veltrane::hostnet
