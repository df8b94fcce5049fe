// The wire form of the controller's records: keys, order, omission, decoding rules.
#include "rpc/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "rpc/decode.h"
#include "rpc/status.h"

namespace veltrane::rpc {
namespace {

struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  const char* want;
};

std::vector<EncodeCase> encodeCases() {
  return {
      {"login request, before the first login: no token",
       [] {
         LoginReq r;
         r.Cmd = "LoginReq";
         r.MsgId = "MSG-7";
         r.Name = "node1";
         r.Domain = "example";
         r.Password = "pw";
         r.Role = "U";
         r.DeviceId = "abcdefgh";
         r.Version = "0.1-x";
         r.OS = "linux";
         r.Arch = "amd64";
         return r.ToJson();
       },
       R"({"cmd":"LoginReq","msgid":"MSG-7","name":"node1","domain":"example","role":"U",)"
       R"("device_id":"abcdefgh","pass":"pw","version":"0.1-x","os":"linux","arch":"amd64"})"},
      {"login request, empty fields that are always written",
       [] {
         LoginReq r;
         r.Token = "tok";
         return r.ToJson();
       },
       R"({"cmd":"","msgid":"","token":"tok","name":"","domain":"","pass":""})"},
      {"client information: max_tunnels always, the rest only when set",
       [] {
         ClientInfoReq r;
         r.Cmd = "ClientInfo";
         r.MsgId = "MSG-1";
         return r.ToJson();
       },
       R"({"cmd":"ClientInfo","msgid":"MSG-1","max_tunnels":0})"},
      {"client information, full",
       [] {
         ClientInfoReq r;
         r.Cmd = "ClientInfo";
         r.MsgId = "MSG-1";
         r.Token = "t";
         r.Capabilities = "mesh,gre";
         r.MaxTunnels = 2048;
         r.WgKey = "K=";
         r.WgPort = 51820;
         r.PublicIP = "198.51.100.7";
         r.LocalIPs = {"10.0.0.2", "fd00::2"};
         return r.ToJson();
       },
       R"({"cmd":"ClientInfo","msgid":"MSG-1","token":"t","cap":"mesh,gre","max_tunnels":2048,)"
       R"("wg_key":"K=","wg_port":51820,"public_ip":"198.51.100.7","local_ip":["10.0.0.2","fd00::2"]})"},
      {"peer request from an empty policy: app is an empty object",
       [] {
         PeerInfoReq r;
         r.Cmd = "PeerInfoReq";
         r.MsgId = "MSG-2";
         return r.ToJson();
       },
       R"({"cmd":"PeerInfoReq","msgid":"MSG-2","app":{}})"},
      {"statistics without traffic or host figures: only num_tunnels",
       [] {
         StatsReq r;
         r.Cmd = "Stats";
         r.MsgId = "MSG-3";
         return r.ToJson();
       },
       R"({"cmd":"Stats","msgid":"MSG-3","num_tunnels":0})"},
      {"statistics with entries",
       [] {
         StatsReq r;
         r.Cmd = "Stats";
         r.MsgId = "MSG-3";
         r.RxBPS = 10;
         r.MemTotalKB = 4;
         r.NumTunnels = 1;
         r.Stats = {std::make_shared<StatEntry>(StatEntry{"svc", "e1", 5, 0})};
         return r.ToJson();
       },
       R"({"cmd":"Stats","msgid":"MSG-3","rx":10,"mem_total":4,"num_tunnels":1,)"
       R"("stats":[{"name":"svc","eid":"e1","rx":5}]})"},
      {"keepalive: the header only",
       [] {
         Keepalive r;
         r.Cmd = "Keepalive";
         r.MsgId = "MSG-4";
         return r.ToJson();
       },
       R"({"cmd":"Keepalive","msgid":"MSG-4"})"},
      {"status and text after the ids",
       [] {
         CommonHeader h{"AuthBrokerEnable", "MSG-9", "t", 4, "Internal Failure"};
         return json::Encode(h);
       },
       R"({"cmd":"AuthBrokerEnable","msgid":"MSG-9","token":"t","status":4,"text":"Internal Failure"})"},
      {"client parameters: status always, lists with null entries kept",
       [] {
         ClientParamsResponse r;
         r.Cmd = "ClientParams";
         r.Policies = {std::make_shared<Policy>(Policy{"p", "svc", "", "", ""}), nullptr};
         return json::Encode(r);
       },
       R"({"cmd":"ClientParams","msgid":"","status":0,"apps":[{"name":"p","service":"svc"},null]})"},
      {"user list without users: userlist is null",
       [] {
         AuthBrokerUserListRes r;
         r.Cmd = "AuthBrokerGetUserList";
         r.MsgId = "MSG-5";
         r.DomainId = 3;
         return json::Encode(r);
       },
       R"({"cmd":"AuthBrokerGetUserList","msgid":"MSG-5","domainId":3,"timestamp":"","userlist":null})"},
      {"FQDN reply: no names gives null, an unresolved name gives an empty list",
       [] {
         FqdnResolutionResp none;
         none.Cmd = "FqndResolResp";
         FqdnResolutionResp one = none;
         one.Fqdns = {FqdnPair{"a.example", std::vector<std::string>{}}};
         return json::Encode(none) + json::Encode(one);
       },
       R"({"cmd":"FqndResolResp","msgid":"","serviceName":"","domainName":"","fqdns":null})"
       R"({"cmd":"FqndResolResp","msgid":"","serviceName":"","domainName":"","fqdns":[{"fqdn":"a.example","ipaddr":[]}]})"},
      {"broker login reply: disable omitted when false",
       [] {
         AuthBrokerLoginRes r;
         r.Cmd = "AuthBrokerLoginResp";
         r.Username = "u";
         return json::Encode(r);
       },
       R"({"cmd":"AuthBrokerLoginResp","msgid":"","domain":"","name":"u","role":""})"},
      {"controller notification and logout",
       [] {
         ControllerNotify n;
         n.Cmd = "ControllerNotify";
         n.NotifyType = "PeerStatusChanged";
         n.EnclaveId = "e";
         n.PeerStatus = "Peer Connected";
         LogoutReq l;
         l.Cmd = "Logout";
         l.Suspend = true;
         return n.ToJson() + l.ToJson();
       },
       R"({"cmd":"ControllerNotify","msgid":"","notify_type":"PeerStatusChanged","eid":"e","peer_status":"Peer Connected"})"
       R"({"cmd":"Logout","msgid":"","suspend":true})"},
  };
}

TEST(MessageCatalogue, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  for (const auto& c : encodeCases()) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(MessageCatalogue, DecodesLeniently) {
  // Keys in another letter case are taken, unknown keys ignored, missing keys stay zero.
  auto p = unmarshallMessage<ClientParamsResponse>(
      R"({"CMD":"ClientParams","MsgID":"MSG-1","VIP":"100.64.0.2","unknown":[1,2],)"
      R"("apps":[{"Name":"a","SERVICE":"s","allowed_ips":"10.0.0.0/8"},null],"enable_roaming":true,)"
      R"("terminate_peer_timeout":30,"local_apps":[{"app_name":"x"}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cmd, "ClientParams");
  EXPECT_EQ(p->Status, 0);  // missing status counts as success
  EXPECT_EQ(p->VirtualIP, "100.64.0.2");
  ASSERT_EQ(p->Policies.size(), 2u);
  ASSERT_TRUE(p->Policies[0]);
  EXPECT_EQ(p->Policies[0]->Name, "a");
  EXPECT_EQ(p->Policies[0]->Service, "s");
  EXPECT_EQ(p->Policies[0]->AllowedIPs, "10.0.0.0/8");
  EXPECT_FALSE(p->Policies[1]);
  EXPECT_TRUE(p->EnableRoaming);
  EXPECT_EQ(p->TerminatePeerTimeoutSeconds, 30);
  ASSERT_EQ(p->LocalApps.size(), 1u);
  EXPECT_EQ(p->LocalApps[0]->AppName, "x");

  // A login reply's token lands in the reply's own field.
  auto l = unmarshallMessage<LoginResp>(
      R"({"cmd":"LoginResp","msgid":"MSG-1","status":0,"token":"T1","wg_controller_key":"K","require_password":true})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Token, "T1");
  EXPECT_EQ(static_cast<const CommonHeader&>(*l).Token, "");
  EXPECT_EQ(l->WgControllerKey, "K");
  EXPECT_TRUE(l->RequirePassword);

  auto e = unmarshallMessage<AuthBrokerEnableReq>(
      R"({"cmd":"AuthBrokerEnable","type":"ldap","parameters":[[{"key":"host","value":"h"}],[]]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "ldap");
  ASSERT_EQ(e->Parameters.size(), 2u);
  EXPECT_EQ(e->Parameters[0][0].Value, "h");
}

TEST(MessageCatalogue, RefusesWhatDoesNotFitAndSaysSo) {
  struct Case {
    const char* msg;
    const char* why;
  };
  const Case cases[] = {
      {"not json", "invalid JSON"},
      {"[1,2,3]", "an array"},
      {R"({"cmd":5})", "a number for a text"},
      {R"({"cmd":"x","status":"0"})", "a text for an integer"},
      {R"({"cmd":"x","status":1.5})", "a fraction for an integer"},
      {R"({"cmd":"x","fqdns":"a.example"})", "a text for a list"},
      {R"({"cmd":"x","fqdns":[1]})", "a number in a list of texts"},
      {"", "nothing"},
  };
  for (const auto& c : cases) {
    Error err;
    auto rec = unmarshallMessage<FqdnResolutionReq>(c.msg, &err);
    EXPECT_FALSE(rec) << c.why;
    EXPECT_TRUE(err) << c.why;
  }
}

TEST(MessageCatalogue, OnlyKeepalivesGoUnpaired) {
  LoginReq login;
  login.MsgId = "MSG-1";
  Keepalive ka;
  ka.MsgId = "MSG-2";
  StatsReq stats;
  stats.MsgId = "MSG-3";
  const RPCMessageIdentifiable* reqs[] = {&login, &ka, &stats};
  EXPECT_EQ(reqs[0]->GetMessageId(), "MSG-1");
  EXPECT_EQ(reqs[1]->GetMessageId(), "");
  EXPECT_EQ(reqs[2]->GetMessageId(), "MSG-3");
  EXPECT_NE(ka.ToJson().find(R"("msgid":"MSG-2")"), std::string::npos);  // still on the wire
}

TEST(MessageCatalogue, StatusTexts) {
  EXPECT_EQ(ErrorTextFor(0), "Success");
  EXPECT_EQ(ErrorTextFor(3), "Login Failed");
  EXPECT_EQ(ErrorTextFor(8), "Already Connected");
  EXPECT_FALSE(ErrorTextFor(9));
  EXPECT_FALSE(ErrorTextFor(-1));
}

TEST(NonBlockingOffer, AFullQueueKeepsTheOldValueAndDropsTheNew) {
  Chan<int> states(1);
  EXPECT_TRUE(sendNonBlockingChannelMessage(states, 2, "ControllerConnectionStateEnum"));
  EXPECT_FALSE(sendNonBlockingChannelMessage(states, 3, "ControllerConnectionStateEnum"));
  EXPECT_EQ(states.try_recv(), 2);
  EXPECT_FALSE(states.try_recv());

  Chan<bool> handOver(0);  // nobody waiting: dropped, never parked
  EXPECT_FALSE(sendNonBlockingChannelMessage(handOver, true, "bool"));
  EXPECT_FALSE(handOver.try_recv());

  struct Rec {
    int code;
    std::string text() const { return "Rec" + std::to_string(code); }
  };
  Chan<std::shared_ptr<Rec>> errors(1);
  Rec r{1};
  EXPECT_TRUE(sendNonBlockingChannelPMessage(errors, r, "*Rec"));
  r.code = 2;  // the queued item is a copy
  EXPECT_FALSE(sendNonBlockingChannelPMessage(errors, r, "*Rec"));
  EXPECT_EQ((*errors.try_recv())->code, 1);
}

}  // namespace
}  // namespace veltrane::rpc
