#include "controller/dispatch_hooks.h"

#include <mutex>

#include "logging/logger.h"
#include "rpc/messages.h"
#include "util/json_record.h"

namespace veltrane::controller {

namespace {

constexpr std::int64_t kBrokerInternalFailure = 4;
constexpr std::string_view kBrokerUnavailable = "Authentication broker: not available in this build";

void notAvailable(std::string_view name) { logging::Infof("%s: not available in this build\n", name); }

// The message id of a request, when its header can be read.
std::string msgIdOf(const std::string& msg) {
  rpc::CommonHeader h;
  if (json::Decode(msg, h)) return {};
  return h.MsgId;
}

template <class Reply>
boost::json::value unavailableReply(std::string cmd, const std::string& msg) {
  Reply r;
  r.Cmd = std::move(cmd);
  r.MsgId = msgIdOf(msg);
  r.Status = kBrokerInternalFailure;
  r.StatusText = std::string(kBrokerUnavailable);
  if constexpr (std::is_same_v<Reply, rpc::AuthBrokerLoginRes>) r.Role = "U";
  logging::Errorf("%s", r.StatusText);
  return json::ToValue(r);
}

std::mutex hooksMu;  // guards installed
ControllerHooks installed = DefaultControllerHooks();

template <class F>
void keepDefault(F& f, const F& fallback) {
  if (!f) f = fallback;
}

}  // namespace

ControllerHooks DefaultControllerHooks() {
  ControllerHooks h;
  TunnelsHooks& t = h.tunnels;
  t.peerGet = [](const std::string&) -> std::optional<PeerRef> {
    logging::Debugf("peerGet: not available in this build");
    return std::nullopt;
  };
  t.sendPeerInfoReq = [](const core::PolicyInfo&) {
    notAvailable("sendPeerInfoReq");
    return Error("sendPeerInfoReq: not available in this build");
  };
  t.processPeerInfo = [](const std::string&) {
    notAvailable("processPeerInfo");
    return Error("processPeerInfo: not available in this build");
  };
  t.TerminatePeersFromAdapter = [](const std::string&) { notAvailable("TerminatePeersFromAdapter"); };
  t.ConfigureWgControllerKey = [](const std::string&) { notAvailable("ConfigureWgControllerKey"); };
  t.cleanPeersProcess = [] { notAvailable("cleanPeersProcess"); };
  t.WgGetMyPublicKey = [] {
    logging::Debugf("WgGetMyPublicKey: not available in this build");
    return std::string();
  };
  t.WgListenPort = [] { return std::int64_t{0}; };

  h.host.ConfigureInterface = [](const std::string&) { notAvailable("ConfigureInterface"); };
  h.host.myLocalAddresses = [] {
    logging::Debugf("myLocalAddresses: not available in this build");
    return std::vector<std::string>();
  };

  BrokerHooks& b = h.broker;
  b.processAuthBrokerLogin = [](const std::string& m) {
    return unavailableReply<rpc::AuthBrokerLoginRes>("AuthBrokerLoginResp", m);
  };
  b.processAuthBrokerEnable = [](const std::string& m) {
    return unavailableReply<rpc::CommonHeader>("AuthBrokerEnable", m);
  };
  b.processAuthBrokerDisable = [](const std::string& m) {
    return unavailableReply<rpc::CommonHeader>("AuthBrokerDisable", m);
  };
  b.processAuthBrokerGetUserList = [](const std::string& m) {
    return unavailableReply<rpc::AuthBrokerUserListRes>("AuthBrokerGetUserList", m);
  };
  return h;
}

void SetControllerHooks(ControllerHooks hooks) {
  const ControllerHooks d = DefaultControllerHooks();
  keepDefault(hooks.tunnels.peerGet, d.tunnels.peerGet);
  keepDefault(hooks.tunnels.sendPeerInfoReq, d.tunnels.sendPeerInfoReq);
  keepDefault(hooks.tunnels.processPeerInfo, d.tunnels.processPeerInfo);
  keepDefault(hooks.tunnels.TerminatePeersFromAdapter, d.tunnels.TerminatePeersFromAdapter);
  keepDefault(hooks.tunnels.ConfigureWgControllerKey, d.tunnels.ConfigureWgControllerKey);
  keepDefault(hooks.tunnels.cleanPeersProcess, d.tunnels.cleanPeersProcess);
  keepDefault(hooks.tunnels.WgGetMyPublicKey, d.tunnels.WgGetMyPublicKey);
  keepDefault(hooks.tunnels.WgListenPort, d.tunnels.WgListenPort);
  keepDefault(hooks.host.ConfigureInterface, d.host.ConfigureInterface);
  keepDefault(hooks.host.myLocalAddresses, d.host.myLocalAddresses);
  keepDefault(hooks.broker.processAuthBrokerLogin, d.broker.processAuthBrokerLogin);
  keepDefault(hooks.broker.processAuthBrokerEnable, d.broker.processAuthBrokerEnable);
  keepDefault(hooks.broker.processAuthBrokerDisable, d.broker.processAuthBrokerDisable);
  keepDefault(hooks.broker.processAuthBrokerGetUserList, d.broker.processAuthBrokerGetUserList);
  std::lock_guard lk(hooksMu);
  installed = std::move(hooks);
}

ControllerHooks Hooks() {
  std::lock_guard lk(hooksMu);
  return installed;
}

}  // namespace veltrane::controller
