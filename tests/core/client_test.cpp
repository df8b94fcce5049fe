#include "core/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/api_records.h"
#include "core/config.h"
#include "core/notifications.h"
#include "core/random.h"
#include "core/veltrane_error.h"
#include "logging/logger.h"
#include "support/client_record.h"
#include "support/temp_dir.h"
#include "util/is_nil.h"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = dir_.file("test.log");
    logging::SetLogger(new logging::VeltraneLogger(std::fopen(log_path_.c_str(), "a")));
  }
  void TearDown() override { logging::SetLogger(nullptr); }
  std::string Log() { return TempDir::ReadFile(log_path_); }
  TempDir dir_;
  std::string log_path_;
  testing_support::TestClientData client_;
};

TEST_F(ClientTest, ChangeStatusLogsAndPublishesOnlyWhenAsked) {
  client_.SetStatus("Not Logged In");
  client_.ChangeStatus("Login Successful");  // nobody receives: must not wait
  EXPECT_EQ(client_.Status(), "Login Successful");
  EXPECT_NE(Log().find("INFO: Client status changed from Not Logged In to Login Successful\n"), std::string::npos);

  // The record handed over is the builder's, built once the new status is set.
  client_.SetStatusPublishing(true);
  client_.SetVirtualIP("100.64.0.2");
  std::shared_ptr<ApiStatus> got;
  std::jthread consumer([&] { got = ClientStatusNotification().recv_for(10s).value_or(nullptr); });
  client_.ChangeStatus("Logged In");  // waits for the consumer
  consumer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(json::Encode(*got), R"({"state":"Logged In","virtual_ip":"100.64.0.2"})");
}

TEST_F(ClientTest, ReadersSeeWholeUpdates) {
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      std::string n = std::to_string(i);
      client_.Update([&](ClientFields& c) {
        c.Name = "name-" + n;
        c.VirtualIP = "ip-" + n;
        c.Policies = {std::make_shared<const PolicyInfo>(PolicyInfo{"p-" + n, "", "", "", ""})};
      });
    }
  });
  std::set<std::string> names;
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (names.size() < 50 && std::chrono::steady_clock::now() < give_up) {
    ClientFields c = client_.Snapshot();
    if (c.Name.empty()) continue;
    std::string n = c.Name.substr(5);
    ASSERT_EQ(c.VirtualIP, "ip-" + n);
    ASSERT_EQ(c.Policies.size(), 1u);
    ASSERT_EQ(c.Policies[0]->Name, "p-" + n);
    names.insert(n);
  }
  EXPECT_GE(names.size(), 50u) << "the writer never ran beside the reader";
}

TEST_F(ClientTest, NotificationTaskDrainsTheLogAndStatusQueues) {
  std::jthread task([](std::stop_token st) { handleNotifications(st); });
  // Error lines are handed over to the task and do not block.
  logging::Errorf("something failed");
  ASSERT_TRUE(ClientStatusNotification().send_for(std::make_shared<ApiStatus>(), 10s));
  logging::Errorf("something else failed");
  ASSERT_TRUE(ClientStatusNotification().send_for(nullptr, 10s));
  task.request_stop();
  task.join();
}

TEST(VeltraneErrorText, CodeAndUnderlyingError) {
  EXPECT_EQ((VeltraneError{kLoginFailed, MakeError("bad password")}.text()),
            "VeltraneError[code=1 ; underlyingError=bad password]");
  EXPECT_EQ((VeltraneError{kConnectionRefused, Error()}.text()), "VeltraneError[code=5 ; underlyingError=<nil>]");
  EXPECT_EQ(Format("%v", VeltraneError{4, Error("x")}), "VeltraneError[code=4 ; underlyingError=x]");
}

TEST(ApiRecords, TimeSinceAndEmptyFieldsLeftOut) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::int64_t secs;
    const char* text;
  } cases[] = {{0, "0:00:00"}, {307, "0:05:07"}, {3599, "0:59:59"}, {97200, "27:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(timeSince(now - std::chrono::seconds(c.secs), now), c.text);
  EXPECT_EQ(timeSince(TimePoint{}, now), "");

  EXPECT_EQ(json::Encode(ApiStatus{}), "{}");
  EXPECT_EQ(json::Encode(ApiPeer{}), "{}");
  ApiPeer p;
  p.EnclaveId = "e";
  p.PingSuccessCount = 3;
  p.WgKey = "k";
  EXPECT_EQ(json::Encode(p), R"({"enclaveId":"e","public_key":"k","ping_succes":3})");
  p.PathMtu = 1280;  // ours, after every key the records had before
  EXPECT_EQ(json::Encode(p), R"({"enclaveId":"e","public_key":"k","ping_succes":3,"path_mtu":1280})");
  ApiStatus s;
  s.Policies = {std::make_shared<PolicyInfo>(PolicyInfo{"n", "svc", "", "", ""})};
  EXPECT_EQ(json::Encode(s), R"({"apps":[{"name":"n","service":"svc"}]})");
  EXPECT_EQ(RoleDisplayName("U"), "Client");
  EXPECT_EQ(RoleDisplayName("S"), "Gateway");
  EXPECT_EQ(RoleDisplayName("s"), "s");
}

TEST(Random, SeededSequencesAndMessageIds) {
  SeedRandom(42);
  std::int64_t a = RandInt63(), b = RandInt63();
  SeedRandom(42);
  EXPECT_EQ(RandInt63(), a);
  EXPECT_EQ(RandInt63(), b);
  randSeed();
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewMessageId();
    ASSERT_EQ(id.rfind("MSG-", 0), 0u);
    ASSERT_GE(std::stoll(id.substr(4)), 0);
    ASSERT_LE(id.size(), 4u + 19u);
    auto r = RandIntn(100);
    ASSERT_TRUE(r >= 0 && r < 100);
  }
}

TEST(IsNil, ReferenceKindsOnly) {
  std::shared_ptr<int> null_ref, ref = std::make_shared<int>(0);
  std::optional<std::vector<int>> absent, empty_list = std::vector<int>{};
  int* raw = nullptr;
  EXPECT_TRUE(isNil(null_ref));
  EXPECT_FALSE(isNil(ref));
  EXPECT_TRUE(isNil(absent));
  EXPECT_FALSE(isNil(empty_list));
  EXPECT_TRUE(isNil(raw));
  EXPECT_FALSE(isNil(0));
  EXPECT_FALSE(isNil(std::string()));
}

}  // namespace
}  // namespace veltrane::core
