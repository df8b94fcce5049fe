#include <gtest/gtest.h>

#include "daemon/entry.h"
#include "daemon/main_driver.h"
#include "daemon/seams.h"
#include "logging/logger.h"

namespace veltrane::daemon {
namespace {

// Seams that record the calls of the loop and end connections as scripted.
struct ScriptedSeams {
  std::vector<ConnectionOutcome> endings;  // one per connection, in order
  std::vector<bool> retry;                 // RecoverableErrorThrown's answer per recoverable error
  Error attempt_error_at;                  // StartedConnectionAttempt fails at attempt `fail_attempt`
  int fail_attempt = -1;
  std::string calls;
  DaemonSeams Make() {
    DaemonSeams s = DefaultSeams();
    s.StartedConnectionAttempt = [this] {
      int n = attempts++;
      calls += "attempt;";
      return n == fail_attempt ? Error("refused by state machine") : Error();
    };
    s.RunConnection = [this] {
      calls += "connect;";
      return endings.at(connections++);
    };
    s.OnGracefulConnectionShutdown = [this] {
      calls += "graceful;";
      return Error();
    };
    s.RecoverableErrorThrown = [this](const ConnectionOutcome& o) {
      calls += "recoverable(" + std::to_string(o.ErrorCode) + ");";
      bool again = retry.at(recoverables++);
      return again ? Error() : Error("give up");
    };
    s.NonRecoverableErrorThrown = [this](const ConnectionOutcome& o) {
      calls += "fatal(" + std::to_string(o.ErrorCode) + ");";
      return Error();
    };
    s.TerminateAllPeers = [this] { calls += "terminate;"; };
    s.RunShutdownScript = [this] { calls += "shutdown-script;"; };
    return s;
  }
  int attempts = 0, connections = 0, recoverables = 0;
};

ConnectionOutcome Ending(bool recoverable, int code = 0) {
  ConnectionOutcome o;
  o.Recoverable = recoverable;
  o.HasError = code != 0;
  o.ErrorCode = code;
  if (code) o.Underlying = Error("cause");
  return o;
}

TEST(ControllerLoop, EndingsDecideRetryOrStop) {
  struct Case {
    const char* name;
    std::vector<ConnectionOutcome> endings;
    std::vector<bool> retry;
    int fail_attempt;
    std::string calls;
  } cases[] = {
      {"local disconnect", {Ending(true)}, {}, -1, "attempt;connect;graceful;"},
      {"disconnect device", {Ending(false)}, {}, -1, "attempt;connect;terminate;shutdown-script;graceful;"},
      {"refused", {Ending(false, 5)}, {}, -1, "attempt;connect;terminate;shutdown-script;fatal(5);"},
      {"lost then local disconnect",
       {Ending(true, 3), Ending(true)},
       {true},
       -1,
       "attempt;connect;recoverable(3);attempt;connect;graceful;"},
      {"lost, state machine gives up", {Ending(true, 2)}, {false}, -1, "attempt;connect;recoverable(2);"},
      {"state machine refuses the next attempt", {Ending(true, 3)}, {true}, 1, "attempt;connect;recoverable(3);attempt;"},
  };
  for (auto& c : cases) {
    ScriptedSeams script;
    script.endings = c.endings;
    script.retry = c.retry;
    script.fail_attempt = c.fail_attempt;
    DaemonSeams seams = script.Make();
    ControllerLoop(seams);
    EXPECT_EQ(script.calls, c.calls) << c.name;
  }
}

TEST(CommandLine, OnlyTheFirstArgumentCounts) {
  struct Case {
    std::vector<const char*> args;
    bool version;
    const char* config;  // nullptr: none
  } cases[] = {
      {{"veltraned"}, false, nullptr},
      {{"veltraned", "-v"}, true, nullptr},
      {{"veltraned", "--version", "-c", "x"}, true, nullptr},
      {{"veltraned", "-c"}, false, nullptr},
      {{"veltraned", "-c", "a.json", "-v"}, false, "a.json"},
      {{"veltraned", "--config", "b.json"}, false, "b.json"},
      {{"veltraned", "-x", "-c", "a.json"}, false, nullptr},
      {{"veltraned", "-V"}, false, nullptr},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(static_cast<int>(c.args.size()), c.args.data());
    std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(cl.PrintVersion, c.version) << what;
    EXPECT_EQ(cl.ConfigFile.has_value(), c.config != nullptr) << what;
    if (c.config && cl.ConfigFile) {
      EXPECT_EQ(*cl.ConfigFile, c.config);
    }
  }
}

}  // namespace
}  // namespace veltrane::daemon
