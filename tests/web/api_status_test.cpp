// The node's status record from the configuration and a client snapshot.
#include <gtest/gtest.h>

#include "util/json_record.h"
#include "web/api_status.h"

namespace veltrane::web {
namespace {

using namespace std::chrono_literals;

core::Configuration Config(std::string role) {
  core::Configuration c;
  c.Client.Name = "node-a";
  c.Client.Domain = "example.org";
  c.Client.Role = std::move(role);
  c.Controller.Address = "ctl.example.org";
  c.Controller.Port = 443;
  return c;
}

TEST(ApiStatus, NeverLoggedInLeavesSessionFieldsOut) {
  core::Configuration cfg = Config("U");
  core::ClientFields client;
  client.Status = "Not Logged In";
  std::string json = json::Encode(*apiClientStatus(StatusSources{cfg, client, "", "", 0}));
  EXPECT_EQ(json,
            "{\"name\":\"node-a\",\"domain\":\"example.org\",\"role\":\"Client\",\"state\":\"Not Logged In\","
            "\"controller_address\":\"ctl.example.org\",\"controller_port\":443,\"public_address\":\":0\"}");
}

TEST(ApiStatus, RoleTable) {
  for (auto [role, shown] : {std::pair{"U", "Client"}, {"S", "Gateway"}, {"u", "u"}, {"X", "X"}}) {
    core::Configuration cfg = Config(role);
    EXPECT_EQ(apiClientStatus(StatusSources{cfg, {}, "", "", 0})->Role, shown) << role;
  }
}

TEST(ApiStatus, LoggedInNodeCarriesEverything) {
  core::Configuration cfg = Config("S");
  cfg.Wireguard.Device = "wg7";
  auto now = std::chrono::system_clock::now();
  core::ClientFields c;
  c.Status = "Logged In";
  c.VirtualIP = "100.64.0.9";
  c.WgControllerKey = "ctlkey=";
  c.LoginTime = now - 307s;
  c.LastRecvTime = now - 97200s;
  auto policy = std::make_shared<core::PolicyInfo>(core::PolicyInfo{"web", "svc", "10.0.0.0/8", "Mon", "EU"});
  c.Policies = {policy};

  auto s = apiClientStatus(StatusSources{cfg, c, "mykey=", "198.51.100.7", 51820, now});
  EXPECT_EQ(s->Device, "wg7");
  EXPECT_EQ(s->PublicKey, "mykey=");
  EXPECT_EQ(s->PublicAddress, "198.51.100.7:51820");
  EXPECT_EQ(s->TimeSinceLogin, "0:05:07");
  EXPECT_EQ(s->TimeSinceLastRecv, "27:00:00");
  ASSERT_EQ(s->Policies.size(), 1u);
  EXPECT_EQ(json::Encode(*s->Policies[0]), "{\"name\":\"web\",\"service\":\"svc\",\"allowed_ips\":\"10.0.0.0/8\"}");

  c.WgPublicAddress = "203.0.113.1:4500";  // from the client parameters: preferred
  EXPECT_EQ(apiClientStatus(StatusSources{cfg, c, "", "198.51.100.7", 51820, now})->PublicAddress, "203.0.113.1:4500");
}

}  // namespace
}  // namespace veltrane::web
