// Tunnel initiation: policies to peer requests, peer answers to configured peers.
#include "tunnels/tunnels.h"

#include <map>

#include "core/config.h"
#include "core/random.h"
#include "logging/logger.h"
#include "rpc/messages.h"
#include "rpc/status.h"
#include "tunnels/peer_table.h"
#include "tunnels/peer_values.h"
#include "tunnels/module.h"
#include "util/ip_address.h"
#include "util/json_obfuscate.h"

namespace veltrane::tunnels {

std::string TunnelsInitiationError::text() const {
  return Format("TunnelsInitiationError[code=%d ; underlyingError=%v]", Code, UnderlyingError);
}

std::optional<TunnelsInitiationError> InitiateTunnels(Tunnels& m) {
  auto policies = m.clientData().Policies();
  logging::Infof("The number of policies in InitiateTunnels = %v", policies.size());
  // Copies merged by service; the node's own list stays as it is.
  std::map<std::string, core::PolicyInfo> merged;
  for (const auto& p : policies) {
    if (!p) continue;
    auto [it, fresh] = merged.try_emplace(p->Service, *p);
    if (!fresh) {
      it->second.Name += "+" + p->Name;
      it->second.AllowedIPs += ";" + p->AllowedIPs;
    }
  }
  logging::Infof("The number of mergedPolicies in InitiateTunnels = %v", merged.size());
  if (merged.empty()) {
    return TunnelsInitiationError{1, Error("MergedPolicies length is 0 - No peers to connect to")};
  }
  for (const auto& [service, policy] : merged) sendPeerInfoReq(m, policy);
  return std::nullopt;
}

Error sendPeerInfoReq(Tunnels& m, const core::PolicyInfo& policyInfo) {
  auto req = std::make_shared<rpc::PeerInfoReq>();
  req->Cmd = "PeerInfoReq";
  req->MsgId = core::NewMessageId();
  req->Token = m.clientData().AuthToken();
  req->App.Name = policyInfo.Name;
  req->App.Service = policyInfo.Service;
  req->App.AllowedIPs = policyInfo.AllowedIPs;
  req->App.TimeSchedule = policyInfo.TimeSchedule;
  req->App.AllowedGeoZones = policyInfo.AllowedGeoZones;
  Error err = m.SendToController(req);
  if (err) logging::Errorf("PeerInfoReq for service %s not sent: %v\n", policyInfo.Service, err);
  return err;
}

namespace {

// The controller refuses the peer: its status text, codes 1 to 8 from the table.
std::string RefusalText(const rpc::PeerInfoResp& r) {
  if (auto t = rpc::ErrorTextFor(r.Status)) return std::string(*t);
  return r.StatusText;
}

// Status 0: the controller's description of the peer.
void FillPeer(PeerData& d, const rpc::PeerInfoResp& r) {
  d.Role = r.Role;
  d.EnclaveId = r.EnclaveId;
  d.Initiate = r.Initiate;
  d.WgKey = r.WgKey;
  d.WgPresharedKey = r.WgPresharedKey;
  d.WgIPAddress = r.WgIPAddress;
  d.WgPort = r.WgPort;
  d.Capabilities = r.Capabilities;
  d.VirtualIP = r.VirtualIP;
  d.PublicIP = r.PublicIP;
  d.LocalIPs = r.LocalIPs;
  d.AllowedIPs = r.AllowedIPs;
  d.PeerAllowedIPs = r.PeerAllowedIPs;
  d.AllowedPrefixes = WireGuardPrefixes(r.AllowedIPs, "AllowedIP");
  d.PeerAllowedPrefixes = WireGuardPrefixes(r.PeerAllowedIPs, "PeerAllowedIP");
  d.StartTime = PeerData::Clock::now();
}

// What routes from allowed IPs must not capture: the controller's address (when the
// configuration names it by address) and the endpoint of every peer, this one included.
RouteLimits CurrentRouteLimits(Tunnels& m, const rpc::PeerInfoResp& r) {
  RouteLimits limits;
  limits.allowWideRoutes = core::Config.Client.AllowWideRoutes;
  auto add = [&](const std::string& text, std::string what) {
    auto [addr, err] = ParseIpAddr(text);
    if (!err) limits.addresses.push_back({addr, std::move(what)});
  };
  add(core::Config.Controller.Address, "the controller's address");
  add(core::Config.Controller.UDPAddress, "the controller's address");
  add(r.WgIPAddress.empty() ? r.PublicIP : r.WgIPAddress, "the endpoint of peer " + r.PeerName);
  for (const auto& peer : PeerList(m)) {
    PeerData d = peer->Snapshot();
    if (d.Name != r.PeerName) add(d.WgIPAddress.empty() ? d.PublicIP : d.WgIPAddress, "the endpoint of peer " + d.Name);
  }
  return limits;
}

// A description with a value that cannot be used safely: the peer is refused as the
// controller's own refusals are ("Bad Request", which a gateway reports to the controller as
// the peer's status), with the reason as its status text and one error line.
Error RefuseBadValues(Tunnels& m, const rpc::PeerInfoResp& r, const Error& why, bool update) {
  Error err = MakeError("Peerinfo: refusing peer %q: %s", r.PeerName, why.text());
  logging::Errorf("%s\n", err.text());
  std::shared_ptr<Peer> peer = peerGet(m, r.PeerName);
  // A name that is itself unusable never enters the table.
  if (!peer && !update && IsUsablePeerName(r.PeerName)) peer = peerNew(m, r.PeerName, r.WgKey);
  if (peer) {
    peer->Update([&](PeerData& d) { d.StatusText = err.text(); });
    peer->ChangeStatus(std::string(*rpc::ErrorTextFor(1)));
  }
  return err;
}

Error UpdatePeer(Tunnels& m, const rpc::PeerInfoResp& r) {
  const PeerActions& act = m.actions();
  auto peer = peerGet(m, r.PeerName);
  if (!peer) {
    Error err = MakeError("Peerinfo: update for unknown peer %q ignored", r.PeerName);
    logging::Errorf("%s\n", err.text());
    return err;
  }
  if (Error bad = CheckPeerValues(r, CurrentRouteLimits(m, r), true)) return RefuseBadValues(m, r, bad, true);
  std::vector<IpPrefix> prefixes = WireGuardPrefixes(r.AllowedIPs, "AllowedIP");
  peer->Update([&](PeerData& d) {
    d.AllowedIPs = r.AllowedIPs;
    d.AllowedPrefixes = std::move(prefixes);
  });
  PeerData d = peer->Snapshot();
  act.addUfwRoutes(d);  // does nothing once the firewall is known to be off
  act.configurePeer(d);
  return Error();
}

}  // namespace

Error processPeerInfo(Tunnels& m, std::string_view msg) {
  rpc::PeerInfoResp r;
  if (Error err = json::Decode(msg, r)) {
    logging::Errorf("Error unmarshalling RpcPeerInfo: %v", err);
    return err;
  }
  logging::Infof("RCVD PeerInfo: %v\n",
                 LoggedMessage{json::marshalObfuscatingFields(r, {"token", "wg_presharedkey"})});
  if (r.UpdatePeer) return UpdatePeer(m, r);

  if (r.PeerName.empty()) {
    Error err("Peerinfo: missing peername");
    logging::Errorf("%s\n", err.text());
    return err;
  }
  // Status codes are 0 (the peer) or above (a refusal); anything else leaves the table alone.
  if (r.Status < 0) {
    Error err = MakeError("Peerinfo: negative status %d for peer %s ignored", r.Status, r.PeerName);
    logging::Errorf("%s\n", err.text());
    return err;
  }

  // Nothing of the description reaches the table, routes, rules, WireGuard or scripts
  // unchecked; the up script runs only below, for a peer whose values were all accepted.
  if (r.Status == 0) {
    if (Error bad = CheckPeerValues(r, CurrentRouteLimits(m, r))) return RefuseBadValues(m, r, bad, false);
  }

  std::shared_ptr<Peer> peer = peerGet(m, r.PeerName);
  if (peer) {
    peer->Update([](PeerData& d) { d.WgPrevKey = d.WgKey; });
  } else {
    peer = peerNew(m, r.PeerName, r.WgKey);
  }

  if (r.Status != 0) {
    std::string text = RefusalText(r);
    peer->Update([&](PeerData& d) { d.StatusText = text; });
    peer->ChangeStatus(text);
    return Error();
  }

  peer->Update([&](PeerData& d) { FillPeer(d, r); });
  BringPeerUp(m, peer);
  return Error();
}

void BringPeerUp(Tunnels& m, const std::shared_ptr<Peer>& peer) {
  const PeerActions& act = m.actions();
  peer->SetEndpoint();
  const std::string& role = core::Config.Client.Role;
  if (role == "S") {
    act.addGatewayRoutes(peer->Snapshot());
  } else if (role == "U") {
    act.addRoutes(peer->Snapshot());
  }
  peer->ChangeStatus(kPeerReady);
  logging::Infof("Calling WgConfigurePeer with peer = %v", peer->Name());
  if (Error err = act.configurePeer(peer->Snapshot())) {
    // The operator's script would act on a tunnel that does not exist.
    logging::Errorf("Peer %s: WireGuard configuration failed (%s); up script not run\n", peer->Name(), err.text());
    return;
  }
  act.upScript(peer->Snapshot());
}

}  // namespace veltrane::tunnels
