// The controller loop and its table of endings, against the stand-in over real sockets.
#include "controller/controller_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "controller/interrupts.h"
#include "core/notifications.h"
#include "harness.h"
#include "rpc/messages.h"
#include "support/log_capture.h"

namespace veltrane::testing {
namespace {

using controller::LoopHooks;
using devcontroller::DevController;
using testing_support::LogCapture;

// Counts what the loop did to the node on its way out.
struct Hooks {
  std::atomic<int> terminated{0};
  std::atomic<int> shutdownScripts{0};
  std::mutex mu;  // guards retries
  std::vector<std::chrono::milliseconds> retries;  // the pause announced by each failed attempt
  LoopHooks get() {
    return {[this] { ++terminated; }, [this] { ++shutdownScripts; }, {},
            [this](const std::string&, std::chrono::milliseconds retryIn) {
              std::lock_guard lk(mu);
              retries.push_back(retryIn);
            }};
  }
};

struct LoopRun {
  std::future<void> done;
  LoopRun(Channel& ch, Hooks& hooks, ConnectionSettings s) {
    done = std::async(std::launch::async, [&ch, &hooks, s] {
      controller::RunControllerLoop(ch.machine, ch.client, [s] { return s; }, hooks.get());
    });
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    return done.wait_for(limit) == std::future_status::ready;
  }
};

TEST(ControllerLoop, UnknownHostAndRefusedPortStopWithoutRetry) {
  std::uint16_t closed;
  {
    DevController probe({});
    closed = probe.port();
  }
  struct Case {
    ConnectionSettings s;
    int veltraneError;
  };
  for (const Case& c : {Case{PlainSettings(443, "controller.veltrane.invalid"), 2},
                        Case{PlainSettings(closed), 5}}) {
    Channel ch;
    Hooks hooks;
    LogCapture log;
    LoopRun run(ch, hooks, c.s);
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(hooks.terminated, 1);
    EXPECT_EQ(hooks.shutdownScripts, 1);
    EXPECT_EQ(ch.errors(), std::vector<int>{c.veltraneError});
    EXPECT_EQ(ch.states(), (std::vector<int>{controller::kEstablishing, controller::kNotEstablished}));
    const std::string t = log.text();
    std::size_t dials = 0;
    for (std::size_t p = 0; (p = t.find("Error connecting to", p)) != std::string::npos; ++p) ++dials;
    EXPECT_EQ(dials, 1u);
  }
}

// With an outage grace holding on, a refused dial is retried with the machine's pauses and the
// peers stay; once it lets go, the next refusal ends the peers and runs the shutdown script once.
TEST(ControllerLoop, ARefusedDialIsRetriedWhileTheGraceHoldsOn) {
  std::uint16_t closed;
  {
    DevController probe({});
    closed = probe.port();
  }
  Channel ch;
  Hooks hooks;
  std::vector<int> told;  // the codes the grace was told of, on the loop's task
  LoopHooks h = hooks.get();
  h.controllerUnreachable = [&](const ConnectionOutcome& out) {
    told.push_back(out.error->code);
    EXPECT_TRUE(out.dialFailed);
    return told.size() < 3;
  };
  LogCapture log;
  controller::RunControllerLoop(ch.machine, ch.client, [&] { return PlainSettings(closed); }, h);
  EXPECT_EQ(told, (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(hooks.terminated, 1);
  EXPECT_EQ(hooks.shutdownScripts, 1);
  EXPECT_EQ(ch.errors(), std::vector<int>{5});
  EXPECT_EQ(ch.states(), (std::vector<int>{controller::kEstablishing, controller::kNotEstablished}));
  EXPECT_TRUE(log.contains("Retry connection to controller after 5 seconds"));
  EXPECT_TRUE(log.contains("Retry connection to controller after 10 seconds")) << "paused as a lost one";
}

TEST(ControllerLoop, LostConnectionRetriesAfterThePauseAndDisconnectEndsGracefully) {
  Channel ch;
  Hooks hooks;
  DevController server({});
  LoopRun run(ch, hooks, PlainSettings(server.port()));
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  ASSERT_TRUE(server.Close(1001));                // the controller goes away
  ASSERT_TRUE(server.WaitForSessions(2, 5s));      // and the loop comes back
  while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
  ch.client.WsDisconnect();
  ASSERT_TRUE(run.wait());
  EXPECT_EQ(hooks.terminated, 0);  // a local disconnect leaves the peers alone
  EXPECT_EQ(hooks.shutdownScripts, 0);
  using namespace controller;
  EXPECT_EQ(ch.states(), (std::vector<int>{kEstablishing, kEstablished, kRetrying, kEstablished, kNotEstablished}));
  EXPECT_EQ(ch.errors(), std::vector<int>{4});
  std::lock_guard lk(hooks.mu);
  EXPECT_EQ(hooks.retries, std::vector<std::chrono::milliseconds>{5s}) << "the lost connection, with its pause";
}

TEST(ControllerLoop, TerminateAndSignalEndPeersAndRunTheShutdownScript) {
  for (bool bySignal : {false, true}) {
    Channel ch;
    Hooks hooks;
    DevController server({});
    LoopRun run(ch, hooks, PlainSettings(server.port()));
    ASSERT_TRUE(server.WaitForSessions(1, 5s));
    while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
    if (bySignal) {
      ch.interrupts.send(SIGINT);
    } else {
      ch.client.WsTerminate();
    }
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(hooks.terminated, 1);
    EXPECT_EQ(hooks.shutdownScripts, 1);
    EXPECT_EQ(ch.machine.state(), controller::kNotEstablished);
    EXPECT_TRUE(ch.errors().empty());
  }
}

TEST(ControllerLoop, FailingHandshakesAreSpacedAndAStopEndsTheWait) {
  Channel ch;
  Hooks hooks;
  DevController::Options o;
  o.answerHandshake = false;
  DevController silent(o);
  ConnectionSettings s = PlainSettings(silent.port());
  s.handshakeLimit = 5ms;
  LoopRun run(ch, hooks, s);
  // Each failed attempt announces its pause: 5, 10, 20 s (ms at this clock's pace), doubling.
  auto announced = [&hooks] {
    std::lock_guard lk(hooks.mu);
    return hooks.retries.size();
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; announced() < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ch.client.WsTerminate();
  ASSERT_TRUE(run.wait());
  {
    std::lock_guard lk(hooks.mu);
    ASSERT_GE(hooks.retries.size(), 3u);
    EXPECT_EQ(std::vector(hooks.retries.begin(), hooks.retries.begin() + 3),
              (std::vector<std::chrono::milliseconds>{5s, 10s, 20s}));
  }
  // Attempts really reached the controller, and were not made in a tight loop.
  EXPECT_TRUE(silent.WaitForConnections(1, 5s));
  EXPECT_FALSE(silent.WaitForConnections(12, 10ms));
  EXPECT_EQ(hooks.terminated, 1);
  EXPECT_EQ(ch.states(), (std::vector<int>{controller::kEstablishing, controller::kNotEstablished}));
}

TEST(ControllerLoop, SignalDuringARealRetryPauseStopsAtOnce) {
  RecordingPublisher publisher;
  controller::LoopPauseClock clock;  // real seconds
  Chan<int> interrupts(1);
  controller::controllerConnectionStateMachine machine(publisher, clock);
  testing_support::TestClientData clientData;
  controller::WsClient client(machine, interrupts, clientData);
  clock.Attach(&client);
  Hooks hooks;
  DevController server({});
  std::future<void> run = std::async(std::launch::async, [&] {
    controller::RunControllerLoop(machine, client, [&] { return PlainSettings(server.port()); }, hooks.get());
  });
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  ASSERT_TRUE(server.Close(1000));  // lost: the loop pauses 5 s before the next attempt
  while (machine.state() != controller::kRetrying) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  interrupts.send(SIGTERM);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  // The fault is waiting out the 5 s pause first; anything clearly shorter is the signal's doing,
  // however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(hooks.terminated, 1);
  EXPECT_EQ(hooks.shutdownScripts, 1);
  EXPECT_EQ(server.sessions(), 1);
}

// A controller that stops reading while producers keep the send queue full: the connection
// task's error lines wait for the notification task, which therefore never waits on that queue
// itself (a gateway's peer status reports go from the peer table's tasks to the sender). The
// stuck write and the unanswered ping end the connection, and the loop reconnects once the
// controller reads again.
TEST(ControllerLoop, StalledControllerWithAFullSendQueueStillReconnects) {
  Channel ch;
  Hooks hooks;
  DevController::Options o;
  o.read = false;
  DevController server(o);
  std::jthread notifications([](std::stop_token st) { core::handleNotifications(st); });
  ConnectionSettings s = PlainSettings(server.port());
  s.writeLimit = 300ms;
  s.pingAfter = 300ms;
  LogCapture log;
  LoopRun run(ch, hooks, s);
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  server.SetOptions(true, true);  // the controller that comes back reads
  auto stats = std::make_shared<rpc::StatsReq>();
  stats->Cmd = "Stats";
  stats->Stats.assign(4000, std::make_shared<rpc::StatEntry>(rpc::StatEntry{"service-name", "enclave-id", 1, 2}));
  std::atomic<bool> stop{false};
  std::atomic<int> queued{0};
  std::jthread producer([&] {
    while (!stop) {
      if (ch.client.SendRequest({stats, nullptr})) {
        std::this_thread::sleep_for(1ms);  // between connections
      } else {
        ++queued;
      }
    }
  });
  const bool reconnected = server.WaitForSessions(2, 20s);
  stop = true;
  producer.join();
  EXPECT_TRUE(reconnected) << log.text().substr(0, 20000);
  EXPECT_GE(queued.load(), 100) << "the send queue never filled";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!ch.client.connected() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ch.client.WsTerminate();
  EXPECT_TRUE(run.wait(20s));
  EXPECT_TRUE(log.contains("Receiver Channel Closed! Restarting....")) << log.text().substr(0, 20000);
  notifications.request_stop();
}

TEST(InterruptRelay, DeliversTheSignalAndEndsTheSubscription) {
  Chan<int> interrupts(1);
  controller::InstallInterruptRelay(interrupts);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(interrupts.recv_for(2s), std::optional<int>(SIGTERM));
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // a second SIGTERM would end the process
}

}  // namespace
}  // namespace veltrane::testing

namespace veltrane::testing {
namespace {

TEST(CoreQueuesPublisher, OffersStatesAndErrorsWithoutWaiting) {
  auto& states = core::ControllerConnectionStateNotification();
  auto& errors = core::VeltraneErrorNotification();
  while (states.try_recv()) {
  }
  while (errors.try_recv()) {
  }
  auto& pub = controller::CoreQueuesPublisher();
  pub.PublishState(controller::kEstablishing);
  pub.PublishState(controller::kEstablished);  // full: dropped
  EXPECT_EQ(states.try_recv(), std::optional<int>(controller::kEstablishing));
  EXPECT_FALSE(states.try_recv());

  pub.PublishError(4, Error("lost"));
  pub.PublishError(5, Error("dropped"));
  auto e = errors.try_recv();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->text(), "VeltraneError[code=4 ; underlyingError=lost]");
  EXPECT_FALSE(errors.try_recv());
}

}  // namespace
}  // namespace veltrane::testing
