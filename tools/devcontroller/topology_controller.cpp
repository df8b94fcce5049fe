#include "devcontroller/topology_controller.h"

#include <openssl/crypto.h>

#include <sstream>
#include <stdexcept>

#include "rpc/messages.h"
#include "rpc/status.h"
#include "util/json_record.h"

namespace veltrane::devcontroller {

namespace {

constexpr std::int64_t kLoginFailed = 3;
constexpr std::int64_t kBadRequest = 1;
constexpr std::int64_t kPermissionDenied = 2;
constexpr std::int64_t kInternalFailure = 4;
constexpr std::int64_t kInvalidToken = 5;
constexpr std::int64_t kPeerOffline = 7;

std::string statusText(std::int64_t status) { return std::string(*rpc::ErrorTextFor(status)); }

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "100.64.0.2/24" -> "100.64.0.2": peers want the bare address.
std::string bareAddress(const std::string& a) { return a.substr(0, a.find('/')); }

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> splitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) {
    cur = trim(cur);
    if (!cur.empty()) out.push_back(cur);
  }
  return out;
}

// A message for the event log with its "token" masked.
std::string withTokenMasked(const std::string& text) {
  boost::json::value v;
  if (json::JsonParse(text, v) || !v.is_object()) return text;
  if (auto* t = v.as_object().if_contains("token"); t && t->is_string() && !t->get_string().empty()) *t = "*****";
  return json::JsonWrite(v, {});
}

rpc::ClientParamsResponse paramsRefusal(const std::string& msgId, std::int64_t status) {
  rpc::ClientParamsResponse r;
  r.Cmd = "ClientParams";
  r.MsgId = msgId;
  r.Status = status;
  r.StatusText = statusText(status);
  return r;
}

}  // namespace

TopologyController::TopologyController(Topology topology, DevController& server,
                                       std::function<void(const std::string&)> events, SessionTokens tokens)
    : topology_(std::move(topology)),
      server_(server),
      keys_(WgKeyPair::Generate()),
      events_(std::move(events)),
      tokens_(std::move(tokens)) {
  server_.SetSessionHooks({
      .onText = [this](SessionId id, const std::string& text) { onText(id, text); },
      .onEnd = [this](SessionId id) { onEnd(id); },
  });
}

TopologyController::~TopologyController() { server_.SetSessionHooks({}); }

void TopologyController::event(const std::string& line) {
  if (events_) events_(line);
}

std::string TopologyController::nextMsgId() {
  // Ids of our own messages; the daemon pairs replies by its ids, never by ours.
  return "MSG-" + std::to_string(++msgCounter_);
}

void TopologyController::onText(SessionId id, const std::string& text) {
  rpc::CommonHeader h;
  if (json::Decode(text, h)) {
    event("undecodable message ignored");
    return;
  }
  std::lock_guard lk(mu_);
  NodeSession& s = sessions_[id];
  if (h.Cmd == "LoginReq") return handleLogin(id, s, text);
  const std::string who = s.node.empty() ? "a session not logged in" : s.node;
  // Answers to requests sent with "send NODE JSON" carry the token of that request: shown whole.
  if (h.Cmd.starts_with("AuthBroker") || h.Cmd == "FqndResolResp") {
    event(who + ": " + withTokenMasked(text));
    return;
  }
  const bool tokenOk = !s.node.empty() && sameSecret(h.Token, s.token);
  if (h.Cmd == "ClientInfo" || h.Cmd == "PeerInfoReq") {
    if (!tokenOk) {
      event(h.Cmd + " from " + who + " refused: invalid token");
      if (h.Cmd == "ClientInfo") {
        server_.SendTo(id, json::Encode(paramsRefusal(h.MsgId, kInvalidToken)));
      } else {
        rpc::PeerInfoResp r;
        r.Cmd = "PeerInfo";
        r.MsgId = h.MsgId;
        r.Status = kInvalidToken;
        r.StatusText = statusText(kInvalidToken);
        server_.SendTo(id, json::Encode(r));
      }
      return;
    }
    if (h.Cmd == "ClientInfo") return handleClientInfo(id, s, text);
    return handlePeerInfoReq(id, s, text);
  }
  if (!tokenOk) {
    event(h.Cmd + " from " + who + " ignored: invalid token");
    return;
  }
  if (h.Cmd == "Logout") return handleLogout(id, s, text);
  if (h.Cmd == "ControllerNotify") {
    rpc::ControllerNotify n;
    json::Decode(text, n);
    event(s.node + ": " + n.NotifyType + " " + n.ServiceName + " " + n.EnclaveId + " " + n.PeerStatus);
    return;
  }
  if (h.Cmd == "Stats") {
    // The figures too, so that a test can hold them against what WireGuard counted.
    rpc::StatsReq st;
    json::Decode(text, st);
    std::string line = s.node + ": Stats num_tunnels=" + std::to_string(st.NumTunnels) +
                       " rx=" + std::to_string(st.RxBPS) + " tx=" + std::to_string(st.TxBPS);
    for (const auto& e : st.Stats) {
      if (e) line += " " + e->Name + "=" + std::to_string(e->RxBytes) + "/" + std::to_string(e->TxBytes);
    }
    event(line);
    return;
  }
  event(s.node + ": " + h.Cmd);
}

void TopologyController::onEnd(SessionId id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const std::string node = it->second.node;
  sessions_.erase(it);
  if (node.empty()) return;
  auto b = byNode_.find(node);
  if (b != byNode_.end() && b->second == id) byNode_.erase(b);
  event(node + " disconnected");
}

void TopologyController::handleLogin(SessionId id, NodeSession& s, const std::string& text) {
  rpc::LoginReq req;
  rpc::LoginResp resp;
  resp.Cmd = "LoginResp";
  if (json::Decode(text, req)) {
    resp.Status = kBadRequest;
    resp.StatusText = statusText(kBadRequest);
    server_.SendTo(id, json::Encode(resp));
    return;
  }
  resp.MsgId = req.MsgId;
  const TopologyNode* n = topology_.node(req.Name);
  if (!n || n->domain != req.Domain || !sameSecret(n->password, req.Password)) {
    event("login refused for " + req.Name + "@" + req.Domain);
    resp.Status = kLoginFailed;
    resp.StatusText = statusText(kLoginFailed);
    server_.SendTo(id, json::Encode(resp));
    return;
  }
  SessionTokens::Issued issued;
  if (Error e = tokens_.Login(n->name, req.Token, issued)) {
    event("login of " + n->name + " failed: " + e.text());
    resp.Status = kInternalFailure;
    resp.StatusText = statusText(kInternalFailure);
    server_.SendTo(id, json::Encode(resp));
    return;
  }
  s = NodeSession{};
  s.node = n->name;
  s.token = issued.token;
  byNode_[n->name] = id;
  resp.Token = s.token;
  resp.WgControllerKey = keys_.publicKey;
  resp.VirtualIP = n->vip;
  server_.SendTo(id, json::Encode(resp));
  std::string how;
  if (issued.resumed) {
    how = " with its previous token";
  } else if (!req.Token.empty()) {
    how = " with an unknown token; gave it a new one";
  }
  event(n->name + " logged in (role " + n->role + ")" + how);
}

void TopologyController::handleClientInfo(SessionId id, NodeSession& s, const std::string& text) {
  rpc::ClientInfoReq info;
  if (Error e = json::Decode(text, info)) {
    server_.SendTo(id, json::Encode(paramsRefusal(info.MsgId, kBadRequest)));
    return;
  }
  s.reported = true;
  s.wgKey = info.WgKey;
  s.wgPort = info.WgPort;
  s.publicIp = trim(info.PublicIP);
  s.localIps = info.LocalIPs;
  const TopologyNode& n = *topology_.node(s.node);

  rpc::ClientParamsResponse params;
  params.Cmd = "ClientParams";
  params.MsgId = info.MsgId;
  params.VirtualIP = n.vip;
  params.TerminatePeerTimeoutSeconds = topology_.terminatePeerTimeout;
  for (const TopologyPolicy* p : topology_.policiesOf(n.name)) {
    auto policy = std::make_shared<rpc::Policy>();
    policy->Name = p->name;
    policy->Service = p->service;
    policy->AllowedIPs = p->allowedIps;
    params.Policies.push_back(std::move(policy));
  }
  server_.SendTo(id, json::Encode(params));
  rpc::ClientNotify ready;
  ready.Cmd = "ClientNotify";
  ready.MsgId = nextMsgId();
  ready.NotifyType = "ClientReady";
  server_.SendTo(id, json::Encode(ready));
  event(n.name + " reported itself (wg port " + std::to_string(s.wgPort) + ", endpoint " + endpointOf(n, s) +
        "); sent ClientParams with " + std::to_string(params.Policies.size()) + " policies and ClientReady");

  // Clients refused earlier because this gateway was offline learn that their service is back.
  for (auto it = waitingForService_.begin(); it != waitingForService_.end();) {
    const TopologyService* svc = topology_.service(it->second);
    if (svc && svc->gateway == n.name) {
      rpc::ClientNotify online;
      online.Cmd = "ClientNotify";
      online.MsgId = nextMsgId();
      online.NotifyType = "ServiceOnline";
      online.ServiceName = it->second;
      online.EnclaveId = n.eid;
      if (sendToNodeLocked(it->first, json::Encode(online))) event("ServiceOnline " + it->second + " -> " + it->first);
      it = waitingForService_.erase(it);
    } else {
      ++it;
    }
  }
}

void TopologyController::handlePeerInfoReq(SessionId id, NodeSession& s, const std::string& text) {
  rpc::PeerInfoReq req;
  rpc::PeerInfoResp refusal;
  refusal.Cmd = "PeerInfo";
  auto refuse = [&](std::int64_t status, const std::string& why) {
    refusal.Status = status;
    refusal.StatusText = statusText(status);
    server_.SendTo(id, json::Encode(refusal));
    event("PeerInfoReq " + req.App.Service + " from " + s.node + " refused: " + why);
  };
  if (json::Decode(text, req)) return refuse(kBadRequest, "undecodable");
  refusal.MsgId = req.MsgId;
  refusal.PeerName = req.App.Service;
  if (!s.reported) return refuse(kBadRequest, "no ClientInfo yet");
  const std::vector<std::string> allowed = allowedIpsFor(s.node, req.App.Service);
  bool holds = false;
  for (const TopologyPolicy* p : topology_.policiesOf(s.node)) holds = holds || p->service == req.App.Service;
  if (!holds) return refuse(kPermissionDenied, "no policy for this service");
  const TopologyService* svc = topology_.service(req.App.Service);
  const TopologyNode& gw = *topology_.node(svc->gateway);
  const NodeSession* gs = sessionOf(gw.name);
  if (!gs || !gs->reported) {
    waitingForService_.insert({s.node, svc->name});
    return refuse(kPeerOffline, "gateway " + gw.name + " offline");
  }
  const TopologyNode& me = *topology_.node(s.node);

  rpc::PeerInfoResp toClient;
  toClient.Cmd = "PeerInfo";
  toClient.MsgId = req.MsgId;
  toClient.PeerName = svc->name;
  toClient.EnclaveId = gw.eid;
  toClient.Role = "S";
  toClient.Initiate = true;
  toClient.WgKey = gs->wgKey;
  toClient.WgIPAddress = endpointOf(gw, *gs);
  toClient.WgPort = gs->wgPort;
  toClient.VirtualIP = bareAddress(gw.vip);
  toClient.AllowedIPs = allowed;
  server_.SendTo(id, json::Encode(toClient));

  rpc::PeerInfoResp toGateway;
  toGateway.Cmd = "PeerInfo";
  toGateway.MsgId = nextMsgId();
  toGateway.PeerName = me.name;
  toGateway.EnclaveId = gw.eid;
  toGateway.Role = me.role;
  toGateway.Initiate = false;
  toGateway.WgKey = s.wgKey;
  toGateway.WgIPAddress = endpointOf(me, s);
  toGateway.WgPort = s.wgPort;
  toGateway.VirtualIP = bareAddress(me.vip);
  toGateway.AllowedIPs = allowed;
  sendToNodeLocked(gw.name, json::Encode(toGateway));
  event("PeerInfo " + svc->name + ": " + me.name + " <-> " + gw.name);
}

void TopologyController::handleLogout(SessionId id, NodeSession& s, const std::string& text) {
  rpc::CommonHeader h;
  json::Decode(text, h);
  rpc::CommonHeader resp;
  resp.Cmd = "LogoutResp";
  resp.MsgId = h.MsgId;
  server_.SendTo(id, json::Encode(resp));
  event(s.node + " logged out");
}

const TopologyController::NodeSession* TopologyController::sessionOf(const std::string& node) const {
  auto b = byNode_.find(node);
  if (b == byNode_.end()) return nullptr;
  auto it = sessions_.find(b->second);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::string TopologyController::endpointOf(const TopologyNode& n, const NodeSession& s) const {
  if (!n.endpoint.empty()) return n.endpoint;
  if (!s.publicIp.empty()) return s.publicIp;
  const std::string vip = bareAddress(n.vip);
  for (const auto& ip : s.localIps) {
    const std::string a = bareAddress(ip);
    if (a.empty() || a == vip || a.rfind("127.", 0) == 0 || a == "::1" || a.find(':') != std::string::npos) continue;
    return a;
  }
  return {};
}

std::vector<std::string> TopologyController::allowedIpsFor(const std::string& node, const std::string& service) const {
  std::vector<std::string> out;
  for (const TopologyPolicy* p : topology_.policiesOf(node)) {
    if (p->service != service) continue;
    for (auto& a : splitList(p->allowedIps, ';')) out.push_back(a);
  }
  return out;
}

bool TopologyController::sendToNodeLocked(const std::string& node, const std::string& text) {
  auto b = byNode_.find(node);
  return b != byNode_.end() && server_.SendTo(b->second, text);
}

bool TopologyController::SendToNode(const std::string& node, const std::string& text) {
  std::lock_guard lk(mu_);
  return sendToNodeLocked(node, text);
}

bool TopologyController::Notify(const std::string& node, const std::string& type, const std::string& service,
                                const std::string& eid) {
  std::lock_guard lk(mu_);
  rpc::ClientNotify n;
  n.Cmd = "ClientNotify";
  n.MsgId = nextMsgId();
  n.NotifyType = type;
  n.ServiceName = service;
  n.EnclaveId = eid;
  return sendToNodeLocked(node, json::Encode(n));
}

bool TopologyController::DisconnectDevice(const std::string& node) {
  std::lock_guard lk(mu_);
  rpc::DisconnectionReq d;
  d.Cmd = "DisconnectDevice";
  d.MsgId = nextMsgId();
  return sendToNodeLocked(node, json::Encode(d));
}

bool TopologyController::DisconnectPeers(const std::string& gateway, const std::string& client) {
  std::lock_guard lk(mu_);
  const NodeSession* cs = sessionOf(client);
  if (!cs || cs->wgKey.empty()) return false;
  rpc::DisconnectionReq d;
  d.Cmd = "DisconnectPeersReq";
  d.MsgId = nextMsgId();
  d.WgKey = cs->wgKey;
  return sendToNodeLocked(gateway, json::Encode(d));
}

bool TopologyController::connected(const std::string& node) const {
  std::lock_guard lk(mu_);
  return sessionOf(node) != nullptr;
}

std::string TopologyController::Control(const std::string& line) {
  std::istringstream in(line);
  std::string verb, node;
  in >> verb >> node;
  if (verb.empty()) return {};
  if (node.empty()) return "missing node name";
  bool ok = false;
  if (verb == "notify") {
    std::string type, service, eid;
    in >> type >> service >> eid;
    if (type.empty()) return "usage: notify NODE TYPE [SERVICE [EID]]";
    ok = Notify(node, type, service, eid);
  } else if (verb == "disconnect") {
    ok = DisconnectDevice(node);
  } else if (verb == "disconnect-peers") {
    std::string client;
    in >> client;
    if (client.empty()) return "usage: disconnect-peers GATEWAY NODE";
    ok = DisconnectPeers(node, client);
  } else if (verb == "send") {
    std::string rest;
    std::getline(in, rest);
    rest = trim(rest);
    if (rest.empty()) return "usage: send NODE JSON";
    ok = SendToNode(node, rest);
  } else {
    return "unknown command " + verb;
  }
  return ok ? std::string{} : node + " is not connected";
}

}  // namespace veltrane::devcontroller
