// The journal of applied firewall rules: what it keeps on disk, how the rule operations keep it
// up to date (against a stand-in "ufw" first on PATH that records each call and a copy of the
// journal as it was at that moment), and the clean-up of what an earlier run left behind.
#include "hostnet/ufw_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "hostnet/fake_ufw.h"
#include "support/temp_dir.h"
#include "hostnet/ufw.h"
#include "support/log_capture.h"

namespace veltrane::hostnet {

// Readable failures: a command as its program and arguments.
void PrintTo(const Command& c, std::ostream* os) {
  *os << c.program;
  for (const std::string& a : c.args) *os << ' ' << a;
}

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// A rule as earlier versions opened it, without the tunnel device; their journals hold these.
Command Rule(const std::string& from, const std::string& to, const std::string& port) {
  return Command{"ufw", {"route", "allow", "from", from, "to", to, "port", port, "proto", "tcp"}};
}

// A rule as this version opens it, bound to the tunnel device vt0.
Command DeviceRule(const std::string& from, const std::string& to, const std::string& port) {
  return Command{"ufw", {"route", "allow", "in", "on", "vt0", "from", from, "to", to, "port", port, "proto", "tcp"}};
}

const char kStatus[] =
    "Status: active\n\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "10.1.2.0/24 80/tcp         ALLOW FWD   100.64.0.9\n"
    "10.1.2.0/24 22/tcp         ALLOW FWD   100.64.0.90\n";

// Each call also copies the journal as it stands to "journal-n".
class Journal : public FakeUfwOnPath {
 protected:
  Journal()
      : FakeUfwOnPath(kStatus, "cat \"$d/state/ufw-rules-vt0.json\" > \"$d/journal-$n\" 2>/dev/null\n") {}
  void SetUp() override {
    FakeUfwOnPath::SetUp();
    state_ = dir_.path() + "/state";
  }
  // The journal as it stood when ufw was called the n-th time.
  std::vector<Command> JournalAtCall(int n) const {
    const std::string snap = dir_.path() + "/snap" + std::to_string(n);
    ::mkdir(snap.c_str(), 0700);
    std::filesystem::copy_file(dir_.file("journal-" + std::to_string(n)), snap + "/ufw-rules-snap.json");
    return UfwJournal(snap, "snap").Entries();
  }
  std::string journalFile() const { return state_ + "/ufw-rules-vt0.json"; }
  bool journalExists() const { return std::filesystem::exists(journalFile()); }

  std::string state_;
};

RemotePeer Peer(std::string vip, std::vector<std::string> allowed) {
  RemotePeer p;
  p.Name = "svc";
  p.Role = "U";
  p.VirtualIP = std::move(vip);
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST_F(Journal, KeepsItsRulesOnDiskUntilTheyAreForgotten) {
  const Command a = Rule("100.64.0.9", "10.1.2.0/24", "80"), b = Rule("100.64.0.9", "10.1.2.0/24", "443"),
                c = Rule("100.64.0.90", "10.1.2.0/24", "22");
  {
    UfwJournal j(state_, "vt0");
    EXPECT_TRUE(j.Record(a).fresh);
    EXPECT_FALSE(j.Record(a).fresh) << "a rule is listed once";
    EXPECT_TRUE(j.Record(b).fresh);
    EXPECT_TRUE(j.Record(c).fresh);
    j.Forget(b);
  }
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(journalFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(journalFile() + ".tmp"));

  // What a later run finds: the rules not forgotten, in order.
  UfwJournal later(state_, "vt0");
  EXPECT_EQ(later.Entries(), (std::vector<Command>{a, c}));
  later.ForgetSource("100.64.0.9");
  EXPECT_EQ(later.Entries(), (std::vector<Command>{c}));
  later.Forget(c);
  EXPECT_FALSE(journalExists()) << "an empty journal leaves no file";

  // Each device has its own file; a device name never leads out of the directory.
  UfwJournal other(state_, "../vt0");
  other.Record(a);
  EXPECT_EQ(std::filesystem::path(other.file()).parent_path(), state_);
  EXPECT_TRUE(UfwJournal(state_, "../vt0").Entries().size() == 1);
  EXPECT_TRUE(UfwJournal(state_, "vt0").Entries().empty());
}

TEST_F(Journal, EntriesThatAreNoRuleAreNeitherRecordedNorLoaded) {
  ::mkdir(state_.c_str(), 0700);
  dir_.write("state/ufw-rules-vt0.json",
             R"({"rules": [)"
             R"(["route","allow","from","100.64.0.9","to","10.1.2.0/24","port","80","proto","tcp"],)"
             R"(["route","allow","in","on","vt0","from","100.64.0.9","to","10.1.2.0/24","port","443","proto","tcp"],)"
             R"(["route","allow","in","on","--force","from","100.64.0.9","to","10.1.2.0/24","port","22","proto","tcp"],)"
             R"(["route","allow","in","vt0","from","100.64.0.9","to","10.1.2.0/24","port","22","proto","tcp"],)"
             R"(["route","allow","from","--force","to","10.1.2.0/24","port","80","proto","tcp"],)"
             R"(["route","deny","from","100.64.0.9","to","10.1.2.0/24","port","80","proto","tcp"],)"
             R"(["route","allow","from","100.64.0.9","to","10.1.2.0/24","port","80"],)"
             R"(["route","allow","from","100.64.0.9 to any","to","x","port","80","proto","tcp"],)"
             R"(["route","allow","from",7,"to","10.1.2.0/24","port","80","proto","tcp"],)"
             R"("reset"]})");
  LogCapture log;
  UfwJournal j(state_, "vt0");
  EXPECT_EQ(j.Entries(), (std::vector<Command>{Rule("100.64.0.9", "10.1.2.0/24", "80"),
                                               DeviceRule("100.64.0.9", "10.1.2.0/24", "443")}));
  EXPECT_TRUE(log.contains("UFW: ignoring an entry of " + journalFile() + " that is no rule")) << log.text();
  EXPECT_TRUE(j.Record(Command{"ufw", {"--force", "reset"}}).err);

  dir_.write("state/ufw-rules-vt0.json", "not json");
  EXPECT_TRUE(UfwJournal(state_, "vt0").Entries().empty());
  EXPECT_TRUE(log.contains("UFW: ignoring " + journalFile() + ": not a rule journal")) << log.text();
}

TEST_F(Journal, EveryRuleIsOnDiskBeforeUfwAppliesIt) {
  UfwJournal j(state_, "vt0");
  addUfwRoutes(Peer("100.64.0.9", {"tcp-10.1.2.0/24:80,443"}), "vt0", &j);
  const std::vector<std::string> want = {"status",
                                         "route allow in on vt0 from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
                                         "route allow in on vt0 from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp"};
  ASSERT_EQ(calls(), want);
  EXPECT_EQ(JournalAtCall(2), (std::vector<Command>{DeviceRule("100.64.0.9", "10.1.2.0/24", "80")}));
  EXPECT_EQ(JournalAtCall(3), (std::vector<Command>{DeviceRule("100.64.0.9", "10.1.2.0/24", "80"),
                                                    DeviceRule("100.64.0.9", "10.1.2.0/24", "443")}));
  EXPECT_EQ(j.Entries().size(), 2u);
}

TEST_F(Journal, RulesRolledBackOrNotAppliedAreForgotten) {
  UfwJournal j(state_, "vt0");
  // Calls: 1 status, 2 add :80, 3 add :443 fails, 4 delete :80 (rollback), 5 add of the next text.
  dir_.write("fail_at", "3\n");
  LogCapture log;
  addUfwRoutes(Peer("100.64.0.9", {"tcp-10.1.2.0/24:80,443", "tcp-10.9.0.1/32:22"}), "vt0", &j);
  EXPECT_TRUE(log.contains("ROLLING BACK...")) << log.text();
  EXPECT_EQ(j.Entries(), (std::vector<Command>{DeviceRule("100.64.0.9", "10.9.0.1/32", "22")}));
}

TEST_F(Journal, RemovalForgetsARuleOnlyOnceItsDeleteSucceeded) {
  UfwJournal j(state_, "vt0");
  j.Record(DeviceRule("100.64.0.9", "10.1.2.0/24", "80"));
  j.Record(DeviceRule("100.64.0.9", "10.1.2.0/24", "443"));
  j.Record(DeviceRule("100.64.0.90", "10.1.2.0/24", "22"));
  LogCapture log;
  // Calls: 1 delete :80 fails (the rule may still be open), 2 delete :443.
  dir_.write("fail_at", "1\n");
  removeGatewayRoutes("100.64.0.9", &j);
  EXPECT_EQ(j.Entries(), (std::vector<Command>{DeviceRule("100.64.0.9", "10.1.2.0/24", "80"),
                                               DeviceRule("100.64.0.90", "10.1.2.0/24", "22")}));
  EXPECT_EQ(UfwJournal(state_, "vt0").Entries(), j.Entries());  // on disk too
  std::filesystem::remove(dir_.file("fail_at"));
  removeGatewayRoutes("100.64.0.9", &j);
  EXPECT_EQ(j.Entries(), (std::vector<Command>{DeviceRule("100.64.0.90", "10.1.2.0/24", "22")}));
}

// Removal deletes exactly what the journal recorded from the address, with the recorded words:
// it never reads "ufw status" back, so a rule ufw shows differently from how it was added (or
// one it lists under another address) is neither missed nor mistaken. ufw lists a rule from
// 100.64.0.9 throughout, which this node never opened.
TEST_F(Journal, RemovalRunsExactlyTheRecordedRules) {
  struct Case {
    const char* name;
    std::vector<Command> recorded;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"nothing opened (a firewall that is off)", {}, {}},
      {"only another address's rule", {DeviceRule("100.64.0.90", "10.1.2.0/24", "22")}, {}},
      {"the address's rules, bound to the device",
       {DeviceRule("100.64.0.9", "10.1.2.0/24", "80"), DeviceRule("100.64.0.9", "any", "22")},
       {"route delete allow in on vt0 from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
        "route delete allow in on vt0 from 100.64.0.9 to any port 22 proto tcp"}},
      {"a rule an earlier version recorded", {Rule("100.64.0.9", "10.1.2.0/24", "80")},
       {"route delete allow from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp"}},
      {"a rule the journal refused", {Rule("100.64.0.9", "10.1.2.0/24", "a b")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_);
    std::filesystem::remove(dir_.file("calls"));
    UfwJournal j(state_, "vt0");
    for (const Command& rule : c.recorded) j.Record(rule);
    removeGatewayRoutes("100.64.0.9", &j);
    EXPECT_EQ(calls(), c.calls);
    for (const Command& e : j.Entries()) EXPECT_NE(UfwJournal::RuleSource(e), "100.64.0.9");
  }
}

TEST_F(Journal, AStartRemovesWhatAnEarlierRunLeftAndKeepsWhatItCouldNotRemove) {
  {
    UfwJournal crashed(state_, "vt0");
    crashed.Record(Rule("100.64.0.9", "10.1.2.0/24", "80"));
    crashed.Record(Rule("100.64.0.9", "10.1.2.0/24", "443"));
    crashed.Record(Rule("100.64.0.90", "any", "22"));
  }  // no removal: the process died
  dir_.write("fail_at", "2\n");  // the second delete fails
  LogCapture log;
  UfwJournal j(state_, "vt0");
  j.RemoveStaleRules();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "route delete allow from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
                         "route delete allow from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp",
                         "route delete allow from 100.64.0.90 to any port 22 proto tcp"}));
  const std::string ufw = dir_.file("ufw");
  for (const char* rule : {"from 100.64.0.9 to 10.1.2.0/24 port 80 proto tcp",
                           "from 100.64.0.9 to 10.1.2.0/24 port 443 proto tcp", "from 100.64.0.90 to any port 22 proto tcp"}) {
    EXPECT_TRUE(log.contains("INFO: UFW: removing rule left by an earlier run: " + ufw + " route delete allow " + rule))
        << log.text();
  }
  EXPECT_TRUE(log.contains("ERROR: Error excecuting ufw command " + ufw + " route delete allow from 100.64.0.9 to "
                           "10.1.2.0/24 port 443 proto tcp: Error: exit status 1."))
      << log.text();
  EXPECT_EQ(UfwJournal(state_, "vt0").Entries(), (std::vector<Command>{Rule("100.64.0.9", "10.1.2.0/24", "443")}));
}

}  // namespace
}  // namespace veltrane::hostnet
