#include "controller/login.h"

#include <chrono>

#include "controller/controller_loop.h"
#include "controller/public_ip.h"
#include "core/build_info.h"
#include "core/capacity.h"
#include "core/client.h"
#include "core/config.h"
#include "core/notifications.h"
#include "core/random.h"
#include "health/warning_codes.h"
#include "logging/logger.h"
#include "rpc/decode.h"
#include "rpc/messages.h"
#include "util/ip_address.h"
#include "util/json_obfuscate.h"

namespace veltrane::controller {

using logging::Debugf;
using logging::Errorf;
using logging::Infof;

std::string LoginError::text() const {
  return Format("LoginError[code=%d ; underlyingError=%v]", code, underlyingError);
}

std::string GetMyDeviceId(TunnelsPort& tunnels) {
  const std::string key = tunnels.WgGetMyPublicKey();
  return key.substr(0, 8);
}

Error authenticationStrategyLocal::sendLoginRequest(WsClient& client, std::shared_ptr<ReplyQueue> replies) {
  auto req = std::make_shared<rpc::LoginReq>();
  const core::ClientConfig& cfg = core::Config.Client;
  req->Cmd = "LoginReq";
  req->MsgId = core::NewMessageId();
  req->Token = clientData_.AuthToken();  // the previous login's token, after a lost connection
  req->Name = cfg.Name;
  req->Domain = cfg.Domain;
  req->Password = cfg.Password;
  req->Role = cfg.Role;
  req->DeviceId = GetMyDeviceId(tunnels_);
  req->Version = core::Version;
  req->OS = core::OS;
  req->Arch = core::Arch;
  return client.SendRequest(veltraneRequest{std::move(req), std::move(replies)});
}

AuthenticationResult authenticationStrategyLocal::processLoginResp(const std::string& reply) {
  rpc::LoginResp resp;
  if (Error e = json::Decode(reply, resp)) {
    Errorf("authenticationStrategyLocal.processLoginResp() - Error unmarshalling RpcLoginResp: %v", e);
    AuthenticationResult r;
    r.err = LoginError{kLoginReplyUndecodable, e}.AsError();
    return r;
  }
  if (resp.Status != 0) {
    tunnels_.ForgetSavedState();  // before the process ends
    logging::Fatalf("authenticationStrategyLocal.processLoginResp() - Login Failed: %d %s\n", resp.Status,
                    resp.StatusText);
  }
  Infof("authenticationStrategyLocal.processLoginResp() - LoginResponse: Status=%d", resp.Status);
  AuthenticationResult r;
  r.token = resp.Token;
  r.wgControllerKey = resp.WgControllerKey;
  return r;
}

AuthenticationResult authenticationStrategyLocal::authenticate(WsClient& client, std::stop_token stop) {
  auto replies = std::make_shared<ReplyQueue>(0);
  // The connection closes the reply queue when it ends; the end of the login task does too.
  std::stop_callback onStop(stop, [replies] { replies->close(); });
  Debugf("authenticationStrategyLocal.authenticate() - Sending login request");

  AuthenticationResult r;
  if (Error e = sendLoginRequest(client, replies)) {
    // Refused because the connection has gone: nothing to report, the loop decides.
    r.connectionEnded = stop.stop_requested() || !client.connected();
    Debugf("authenticationStrategyLocal.authenticate() - Received login error %v", e);
    r.err = e;
    return r;
  }
  std::optional<veltraneResponse> reply = replies->recv();
  if (!reply) {
    r.connectionEnded = true;
    r.err = Error("controller connection ended before the login reply");
    return r;
  }
  if (reply->err) {
    Debugf("authenticationStrategyLocal.authenticate() - Received login error %v", reply->err);
    r.err = reply->err;
    return r;
  }
  Debugf("authenticationStrategyLocal.authenticate() - Processing login response");
  return processLoginResp(reply->payload);
}

void performClientLogin(WsClient& client, NodePorts ports, AuthenticationStrategyEnum strategy,
                        std::stop_token stop) {
  Infof("Performing ClientLogin");
  ports.clientData.Update([](core::ClientFields& c) { c.Name = core::Config.Client.Name; });
  (void)strategy;  // the local strategy is the only one
  authenticationStrategyLocal local(ports.tunnels, ports.clientData);
  AuthenticationResult r = local.authenticate(client, stop);
  if (r.connectionEnded) {
    Infof("Login abandoned: %v", r.err);
    return;
  }
  if (r.err) {
    Errorf("Login error: %v", r.err);
    rpc::sendNonBlockingChannelPMessage(core::VeltraneErrorNotification(),
                                        core::VeltraneError{core::kLoginFailed, r.err}, "*VeltraneError");
    client.WsTerminate();
    return;
  }
  client.resetRetryInterval();
  ports.clientData.Update([&](core::ClientFields& c) {
    c.AuthToken = r.token;
    c.WgControllerKey = r.wgControllerKey;
  });
  ports.clientData.ChangeStatus("Login Successful");
  sendClientInfo(client, ports, stop);
}

void InstallLoginTask(WsClient& client, NodePorts ports) {
  client.SetLoginTask([&client, ports](std::stop_token stop) {
    performClientLogin(client, ports, kAuthenticationStrategyLocal, stop);
  });
}

void sendClientInfo(WsClient& client, NodePorts ports, std::stop_token stop) {
  auto req = std::make_shared<rpc::ClientInfoReq>();
  req->Cmd = "ClientInfo";
  req->MsgId = core::NewMessageId();
  req->Token = ports.clientData.AuthToken();
  req->WgKey = ports.tunnels.WgGetMyPublicKey();
  req->WgPort = ports.tunnels.WgListenPort();
  req->PublicIP = myPublicAddress(stop);
  req->LocalIPs = ports.host.myLocalAddresses();
  std::string cap;
  if (core::Config.Client.Mesh) cap = "mesh";
  if (core::Config.Client.Gre) cap += cap.empty() ? "gre" : ",gre";
  req->Capabilities = cap;
  req->MaxTunnels = core::tunnelCapacity();
  if (Error e = client.SendRequest(veltraneRequest{std::move(req), nullptr})) {
    Infof("ClientInfo not sent: %v", e);
  }
}

Error checkClientParamsValues(const rpc::ClientParamsResponse& p) {
  // "100.64.0.7" or "100.64.0.7/16": one IPv4 address, with the prefix length of its network.
  const std::string& vip = p.VirtualIP;
  const std::size_t slash = vip.find('/');
  auto [addr, err] = ParseIpAddr(std::string_view(vip).substr(0, slash));
  bool good = !err && addr.is_v4() && addr.text() == vip.substr(0, slash);
  if (good && slash != std::string::npos) {
    auto [prefix, perr] = ParseIpPrefix(vip);
    good = !perr && prefix.addr.is_v4();
  }
  if (!good) return MakeError("vip %q is not a single IPv4 address", vip);
  if (!p.SourceNetwork.empty()) {
    auto [net, nerr] = ParseIpPrefix(p.SourceNetwork);
    auto [one, oerr] = ParseIpAddr(p.SourceNetwork);
    if (nerr && oerr) return MakeError("src_network %q is no network", p.SourceNetwork);
  }
  return {};
}

Error processClientParams(const std::string& msg, NodePorts ports) {
  rpc::ClientParamsResponse p;
  if (Error e = json::Decode(msg, p)) {
    Errorf("Error unmarshalling ClientParams: %v\n", e);
    return e;
  }
  Infof("RCVD ClientParams: %s\n", LoggedMessage{json::marshalObfuscatingFields(p, {"token"})});
  if (p.Status != 0) {
    ports.clientData.ChangeStatus(p.StatusText);
    Errorf("%s Failure: %s\n", ports.clientData.Name(), p.StatusText);
    // The node stays connected but gets no address or policies: nothing goes through it.
    health::WarningSpec refused{std::string(health::kControllerLoginRefused), "", health::Severity::kError,
                                Format("the controller refused the node: %s (status %d)", p.StatusText, p.Status),
                                true, std::chrono::milliseconds(0)};
    ports.warnings.Raise(refused);
    return {};
  }
  ports.warnings.Clear(health::kControllerLoginRefused);
  // The node's own address and source network reach its interface, routes and the scripts'
  // environment: they are read strictly, and parameters with a bad one are refused as a
  // failure status is.
  if (Error bad = checkClientParamsValues(p)) {
    ports.clientData.ChangeStatus("Bad Request");
    Errorf("%s Failure: refusing client parameters: %s\n", ports.clientData.Name(), bad.text());
    return bad;
  }
  std::vector<std::shared_ptr<const core::PolicyInfo>> policies;
  for (const auto& app : p.Policies) {
    if (!app) continue;  // a null entry
    policies.push_back(std::make_shared<const core::PolicyInfo>(
        core::PolicyInfo{app->Name, app->Service, app->AllowedIPs, app->TimeSchedule, app->AllowedGeoZones}));
  }
  std::string controllerKey;
  ports.clientData.Update([&](core::ClientFields& c) {
    c.LoginTime = std::chrono::system_clock::now();
    c.VirtualIP = p.VirtualIP;
    c.Policies = std::move(policies);
    c.SourceNetwork = p.SourceNetwork;
    c.WgPublicAddress = p.WgPublicAddress;
    c.EnableRoaming = p.EnableRoaming;
    c.TerminatePeerTimeoutSeconds = p.TerminatePeerTimeoutSeconds;
    controllerKey = c.WgControllerKey;
  });
  ports.clientData.ChangeStatus("Logged In");
  logging::Notifyf("%s Logged In\n", ports.clientData.Name());

  ports.host.ConfigureInterface(p.VirtualIP);
  ports.tunnels.ConfigureWgControllerKey(controllerKey);
  if (core::Config.Client.Role == "S") ports.tunnels.cleanPeersProcess();
  return {};
}

void ClientLogout(WsClient& client, const core::ClientData& clientData) {
  auto req = std::make_shared<rpc::LogoutReq>();
  req->Cmd = "Logout";
  req->MsgId = core::NewMessageId();
  req->Token = clientData.AuthToken();
  if (Error e = client.SendRequest(veltraneRequest{std::move(req), nullptr})) Infof("Logout not sent: %v", e);
}

Error processLogoutResp(const std::string& msg) {
  rpc::CommonHeader h;
  if (Error e = json::Decode(msg, h)) {
    Errorf("processLogoutResp: Error unmarshalling RpcCommon: %v", e);
    return e;
  }
  if (h.Status != 0) Errorf("Logout Failed: %d %s\n", h.Status, h.StatusText);
  return {};
}

}  // namespace veltrane::controller
