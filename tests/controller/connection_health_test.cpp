// The controller connection as the "controller-unreachable" warning: raised by failed attempts,
// cleared by an established connection, every state passed on unchanged.
#include "controller/connection_health.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "harness.h"

namespace veltrane::testing {
namespace {

// Warnings are keyed by code alone, so raising a code again replaces the standing warning instead
// of adding one, and Clear ignores the subject.
struct RecordingSink : health::WarningSink {
  std::map<std::string, health::WarningSpec> standing;
  int clears = 0;
  void Raise(const health::WarningSpec& w) override { standing[w.code] = w; }
  void Clear(std::string_view code, std::string_view) override {
    ++clears;
    standing.erase(std::string(code));
  }
};

TEST(ConnectionHealth, FailedAttemptsRaiseAndAnEstablishedConnectionClears) {
  RecordingPublisher inner;
  RecordingSink sink;
  controller::ConnectionHealth health(inner, sink, [] { return std::string("ctl.example:8443"); });

  health.PublishState(controller::kEstablishing);
  EXPECT_TRUE(sink.standing.empty());
  health.AttemptFailed("controller connection lost: end of stream", 5s);
  // Asserted before the lookup because operator[] would insert an empty spec for a missing code.
  ASSERT_EQ(sink.standing.count("controller-unreachable"), 1u);
  const health::WarningSpec first = sink.standing["controller-unreachable"];
  EXPECT_EQ(first.severity, health::Severity::kWarning) << "a fresh outage is no error yet";
  EXPECT_EQ(first.subject, "");
  EXPECT_TRUE(std::regex_search(
      first.text, std::regex("^controller ctl\\.example:8443 unreachable since \\d\\d:\\d\\d:\\d\\d UTC "
                             "\\(controller connection lost: end of stream\\); next attempt at \\d\\d:\\d\\d:\\d\\d UTC$")))
      << first.text;
  EXPECT_EQ(first.delay, controller::kUnreachableDelay);

  // A second failure must refresh the cause while the warning stands.
  health.AttemptFailed("connect: timed out", 10s);
  EXPECT_NE(sink.standing["controller-unreachable"].text.find("(connect: timed out)"), std::string::npos);
  // The outage began with the first failure: its start stays in the text.
  EXPECT_EQ(sink.standing["controller-unreachable"].text.substr(0, 58), first.text.substr(0, 58));

  health.PublishState(controller::kRetrying);
  EXPECT_EQ(sink.standing.count("controller-unreachable"), 1u) << "retrying is still unreachable";
  health.PublishState(controller::kEstablished);
  EXPECT_TRUE(sink.standing.empty());
  health.PublishError(4, Error("lost"));
  // AttemptFailed feeds only the sink: the inner publisher sees just the three PublishState calls,
  // in order, and the one error code.
  EXPECT_EQ(inner.states, (std::vector<int>{controller::kEstablishing, controller::kRetrying, controller::kEstablished}));
  EXPECT_EQ(inner.errors, std::vector<int>{4});
}

}  // namespace
}  // namespace veltrane::testing
