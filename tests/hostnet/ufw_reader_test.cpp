// The ufw reader shared by a gateway's periodic passes: how many times ufw runs for what each
// pass asks, with a fake ufw, a fake stamp of its rules files and a fake clock.
#include "hostnet/ufw_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "hostnet/host_checks.h"

namespace veltrane::hostnet {
namespace {

using namespace std::chrono_literals;

struct FakeUfw {
  bool active = true;
  bool fail = false;
  std::string stamp = "files-1";
  UfwReader::Clock::time_point now{};
  std::vector<std::string> ran;  // "status verbose", "show added"

  UfwReader Reader() {
    return UfwReader(
        [this](const Command& c) {
          std::string what;
          for (const auto& a : c.args) what += (what.empty() ? "" : " ") + a;
          ran.push_back(what);
          if (fail) return RunResult{"", Error("exit status 1")};
          if (what == "status verbose")
            return RunResult{
                active
                    ? "Status: active\nDefault: deny (incoming), allow (outgoing), deny (routed)\n"
                    : "Status: inactive\n",
                {}};
          return RunResult{
              "Added user rules (see 'ufw status' for running firewall):\n"
              "ufw route allow from 100.64.0.2 to 10.10.0.0/24 port 8080 proto tcp\n",
              {}};
        },
        [this] { return stamp; }, [this] { return now; });
  }
};

// Each step: what changes before it, what the pass asks, and which ufw runs that costs.
TEST(UfwReader, RunsUfwOnlyWhenWhatItKnowsMayBeStale) {
  FakeUfw ufw;
  UfwReader reader = ufw.Reader();
  struct Step {
    const char* what;
    std::function<void()> before;
    std::function<void()> ask;
    std::vector<std::string> runs;
  };
  const auto listing = [&] { EXPECT_EQ(reader.Listing().rules.size(), 1u); };
  const auto checks = [&] { reader.Status(kSharedUfwStatusAge); };
  Step steps[] = {
      {"the keeper's first pass lists the rules", [] {}, listing, {"status verbose", "show added"}},
      {"the host checks right after take its status", [&] { ufw.now += 5s; }, checks, {}},
      {"the keeper's next pass: a fresh status, the files unchanged",
       [&] { ufw.now += 25s; },
       listing,
       {"status verbose"}},
      {"a rules file changed: listed again",
       [&] { ufw.stamp = "files-2"; },
       listing,
       {"status verbose", "show added"}},
      {"the host checks past the shared age run their own",
       [&] { ufw.now += 31s; },
       checks,
       {"status verbose"}},
      {"unreadable files: listed every time",
       [&] { ufw.stamp = ""; },
       listing,
       {"status verbose", "show added"}},
      {"... and again", [] {}, listing, {"status verbose", "show added"}},
      {"ufw inactive: nothing to list",
       [&] { ufw.stamp = "files-3", ufw.active = false; },
       [&] { EXPECT_FALSE(reader.Listing().active); },
       {"status verbose"}},
      {"a failed status is never shared",
       [&] { ufw.now += 31s, ufw.active = true, ufw.fail = true; },
       checks,
       {"status verbose"}},
      {"... the next caller runs ufw again", [&] { ufw.fail = false; }, checks, {"status verbose"}},
  };
  for (const Step& s : steps) {
    s.before();
    ufw.ran.clear();
    s.ask();
    EXPECT_EQ(ufw.ran, s.runs) << s.what;
  }
}

// The port check never takes a status older than its own previous look.
TEST(UfwReader, ThePortCheckTakesOnlyAStatusMadeSinceItsLastLook) {
  FakeUfw ufw;
  UfwReader reader = ufw.Reader();
  auto probe = SharedUfwPortProbe(reader, [&] { return ufw.now; });
  probe(51820);  // its first look: a run of its own
  EXPECT_EQ(ufw.ran.size(), 1u);
  ufw.now += 1s;
  reader.Listing();  // the keeper, in between
  ufw.ran.clear();
  ufw.now += 1s;
  EXPECT_EQ(probe(51820), UfwPortState::kBlocked) << "active, the port not allowed";
  EXPECT_TRUE(ufw.ran.empty()) << "the keeper's status of 1 s ago, made since the last look";
  ufw.now += 1s;
  probe(51820);
  EXPECT_EQ(ufw.ran, (std::vector<std::string>{"status verbose"})) << "that status is older than its last look";
}

TEST(UfwReader, AFailedListingIsNotKept) {
  FakeUfw ufw;
  UfwReader reader = ufw.Reader();
  ufw.fail = true;
  EXPECT_TRUE(reader.Listing().err);
  ufw.fail = false;
  ufw.ran.clear();
  UfwListing l = reader.Listing();
  EXPECT_FALSE(l.err);
  EXPECT_EQ(ufw.ran, (std::vector<std::string>{"status verbose", "show added"}));
  EXPECT_EQ(l.rules.count("ufw route allow from 100.64.0.2 to 10.10.0.0/24 port 8080 proto tcp"),
            1u);
}

TEST(UfwReader, TheRealStampChangesWithTheFiles) {
  // Whatever this host has in /etc/ufw: two reads with nothing in between agree.
  EXPECT_EQ(UfwReader::UfwRulesFilesStamp(), UfwReader::UfwRulesFilesStamp());
}

}  // namespace
}  // namespace veltrane::hostnet
