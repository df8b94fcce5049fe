// The outage grace: which failed dials it holds on through, what it tells the operator, and its
// end, against recording hooks and a recording warning sink.
#include "controller/outage_grace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/client.h"
#include "support/client_record.h"
#include "support/log_capture.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using controller::ConnectionOutcome;
using controller::OutageGrace;
using controller::WebSocketError;

struct RecordingSink : health::WarningSink {
  std::mutex mu;  // guards the fields below
  std::optional<health::WarningSpec> standing;
  int raised = 0;
  void Raise(const health::WarningSpec& w) override {
    std::lock_guard lk(mu);
    standing = w;
    ++raised;
  }
  void Clear(std::string_view code, std::string_view) override {
    std::lock_guard lk(mu);
    if (standing && standing->code == code) standing.reset();
  }
  std::optional<health::WarningSpec> get() {
    std::lock_guard lk(mu);
    return standing;
  }
};

struct Node {
  std::atomic<int> graceSeconds{300};
  std::atomic<bool> peers{true};
  std::atomic<core::TimePoint> heard{std::chrono::system_clock::now() - 10s};
  std::atomic<int> savedStarts{0}, lost{0}, stops{0};
  RecordingSink sink;

  controller::OutageGraceHooks hooks() {
    controller::OutageGraceHooks h;
    h.grace = [this] { return std::chrono::seconds(graceSeconds.load()); };
    h.hasPeers = [this] { return peers.load(); };
    h.lastHeard = [this] { return heard.load(); };
    h.startFromSavedState = [this] { ++savedStarts; };
    h.connectionLost = [this] { ++lost; };
    h.stop = [this] { ++stops; };
    return h;
  }
};

ConnectionOutcome Dial(int code) {
  const bool recoverable = code == controller::kWsConnectFailed;
  return ConnectionOutcome{recoverable, WebSocketError{code, Error("dial failed")}, true};
}
ConnectionOutcome Lost() { return {true, WebSocketError{controller::kWsReceiverClosed, Error("closed")}, false}; }

class OutageGraceTest : public ::testing::Test {
 protected:
  void SetUp() override { clientData.SetStatus("Not Logged In"); }
  testing_support::LogCapture log;
  testing_support::TestClientData clientData;
  Node node;
};

TEST_F(OutageGraceTest, WithoutAGraceARefusedDialStopsAsBefore) {
  node.graceSeconds = 0;
  OutageGrace g(node.hooks(), clientData, node.sink);
  for (int code : {controller::kWsConnectionRefused, controller::kWsNameNotResolved}) {
    EXPECT_FALSE(g.ControllerUnreachable(Dial(code)));
  }
  EXPECT_TRUE(g.ControllerUnreachable(Lost())) << "a lost connection is retried as always";
  EXPECT_EQ(node.savedStarts, 0);
  EXPECT_EQ(node.lost, 0);
  EXPECT_FALSE(node.sink.get());
  EXPECT_EQ(clientData.Status(), "Not Logged In");
}

TEST_F(OutageGraceTest, ARefusedDialWithPeersIsRetriedAndTheOperatorSeesUntilWhen) {
  OutageGrace g(node.hooks(), clientData, node.sink);
  EXPECT_TRUE(g.ControllerUnreachable(Dial(controller::kWsConnectionRefused)));
  EXPECT_TRUE(g.ControllerUnreachable(Dial(controller::kWsNameNotResolved)));
  EXPECT_EQ(node.savedStarts, 1) << "only the first failed dial of a run may start from the saved state";

  const std::string since = controller::OutageTimeText(node.heard.load());
  const std::string until = controller::OutageTimeText(node.heard.load() + 300s);
  EXPECT_EQ(clientData.Status(),
            "Controller unreachable since " + since + "; running on the last policy until " + until);
  auto w = node.sink.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "controller-outage-grace");
  EXPECT_EQ(w->severity, health::Severity::kWarning);
  EXPECT_NE(w->text.find("until " + until + " (2"), std::string::npos) << w->text;
  EXPECT_NE(w->text.find(" s left)"), std::string::npos) << w->text;
  auto left = g.TimeLeft();
  ASSERT_TRUE(left);
  EXPECT_GE(left->count(), 285);
  EXPECT_LE(left->count(), 290);

  g.ControllerBack();
  EXPECT_FALSE(g.TimeLeft());
  EXPECT_FALSE(node.sink.get());
  EXPECT_TRUE(log.contains("NOTIFY: Controller reachable again after "));
  EXPECT_EQ(node.stops, 0);
}

TEST_F(OutageGraceTest, NoGraceWithoutPeersOrForAPolicyOlderThanTheGrace) {
  {
    node.peers = false;
    OutageGrace g(node.hooks(), clientData, node.sink);
    EXPECT_FALSE(g.ControllerUnreachable(Dial(controller::kWsConnectionRefused)));
    EXPECT_EQ(node.savedStarts, 1) << "the saved state was tried first, and brought nothing up";
  }
  {
    node.peers = true;
    node.heard = std::chrono::system_clock::now() - 301s;
    OutageGrace g(node.hooks(), clientData, node.sink);
    EXPECT_FALSE(g.ControllerUnreachable(Dial(controller::kWsConnectionRefused)));
    EXPECT_TRUE(log.contains("the last policy is older than the grace of 300 seconds"));
  }
  {
    node.heard = core::TimePoint{};  // never heard in this run, nothing saved
    OutageGrace g(node.hooks(), clientData, node.sink);
    EXPECT_FALSE(g.ControllerUnreachable(Dial(controller::kWsConnectionRefused)));
  }
  OutageGrace g(node.hooks(), clientData, node.sink);
  EXPECT_FALSE(g.ControllerUnreachable(Dial(controller::kWsStateRefused)));
  EXPECT_FALSE(node.sink.get());
}

TEST_F(OutageGraceTest, ALostConnectionRefreshesTheSavedTimeAndStartsNoGrace) {
  OutageGrace g(node.hooks(), clientData, node.sink);
  g.ControllerBack();  // logged in: no start from the saved state any more
  EXPECT_TRUE(g.ControllerUnreachable(Lost()));
  EXPECT_TRUE(g.ControllerUnreachable(Dial(controller::kWsConnectFailed)));
  EXPECT_EQ(node.lost, 1);
  EXPECT_EQ(node.savedStarts, 0);
  EXPECT_FALSE(g.TimeLeft()) << "an outage that never stops the daemon needs no grace";
}

TEST_F(OutageGraceTest, WhenTheGraceRunsOutTheLoopIsStoppedOnce) {
  node.graceSeconds = 2;
  node.heard = std::chrono::system_clock::now();
  OutageGrace g(node.hooks(), clientData, node.sink);
  ASSERT_TRUE(g.ControllerUnreachable(Dial(controller::kWsConnectionRefused)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (node.stops == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node.stops, 1);
  EXPECT_GE(std::chrono::system_clock::now(), node.heard.load() + 2s) << "not before its time";
  EXPECT_FALSE(node.sink.get());
  EXPECT_FALSE(g.TimeLeft());
  EXPECT_TRUE(log.contains("the grace on the last policy ran out at"));
  EXPECT_FALSE(g.ControllerUnreachable(Dial(controller::kWsConnectionRefused))) << "the next refusal ends it";
  EXPECT_EQ(node.stops, 1);
}

}  // namespace
}  // namespace veltrane::testing
