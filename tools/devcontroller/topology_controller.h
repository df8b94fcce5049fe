#pragma once
// TopologyController: the controller stand-in playing a whole topology (topology.h) over a
// DevController. Each node that logs in gets a session; its messages are handled in order on
// the server's I/O thread:
//
//   "LoginReq"     name, domain and password checked against the topology: "LoginResp" with a
//                  token (the one the node presents when it is the one it was given, else a
//                  fresh one; session_tokens.h) and the stand-in's WireGuard key, or status 3
//                  "Login Failed".
//   "ClientInfo"   the node's WireGuard key, port and addresses kept; "ClientParams" with its
//                  virtual IP and policies, then a "ClientNotify" "ClientReady".
//   "PeerInfoReq"  the requester gets the gateway of the service as a peer (peer_name = service,
//                  role "S", initiate true); the gateway gets the requester (peer_name = the
//                  requesting node's name, so that two clients of one service stay two peers;
//                  role "U", initiate false). Both carry the allowed IPs of the requester's
//                  policies for that service, from the topology, never from the request.
//                  A gateway not logged in yet: status 7 "Peer Offline", and a "ServiceOnline"
//                  notification to the requester once the gateway reports itself.
//   "Logout"       answered with "LogoutResp".
//   "AuthBroker*", "FqndResolResp"
//                  answers to requests sent with "send": reported whole, token masked.
//   anything else  reported as an event only.
// Every request after the login must carry the session's token; one that does not is refused
// with status 5 "Invalid Token" (ClientInfo, PeerInfoReq) or ignored.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devcontroller/dev_controller.h"
#include "devcontroller/session_tokens.h"
#include "devcontroller/topology.h"
#include "devcontroller/wg_keypair.h"

namespace veltrane::devcontroller {

class TopologyController {
 public:
  // `events` gets one human-readable line per thing that happened (no secrets); may be empty.
  // `tokens` keeps the nodes' login tokens (in memory by default).
  TopologyController(Topology topology, DevController& server, std::function<void(const std::string&)> events = {},
                     SessionTokens tokens = {});
  ~TopologyController();  // detaches from the server
  TopologyController(const TopologyController&) = delete;
  TopologyController& operator=(const TopologyController&) = delete;

  const std::string& controllerPublicKey() const { return keys_.publicKey; }

  // Acting on a node's current session; false when the node is not connected.
  bool SendToNode(const std::string& node, const std::string& text);
  bool Notify(const std::string& node, const std::string& type, const std::string& service = {},
              const std::string& eid = {});
  bool DisconnectDevice(const std::string& node);
  // Tells gateway `gateway` to end the peers of node `client` (by the client's WireGuard key).
  bool DisconnectPeers(const std::string& gateway, const std::string& client);

  // One control line: "notify NODE TYPE [SERVICE [EID]]", "disconnect NODE",
  // "disconnect-peers GATEWAY NODE", "send NODE JSON". Returns an error text, empty on success.
  std::string Control(const std::string& line);

  bool connected(const std::string& node) const;

 private:
  struct NodeSession {
    std::string node;  // empty until logged in
    std::string token;
    bool reported = false;  // ClientInfo seen
    std::string wgKey, publicIp;
    std::int64_t wgPort = 0;
    std::vector<std::string> localIps;
  };
  using SessionId = DevController::SessionId;

  void onText(SessionId id, const std::string& text);
  void onEnd(SessionId id);
  // Handlers run with mu_ held.
  void handleLogin(SessionId id, NodeSession& s, const std::string& text);
  void handleClientInfo(SessionId id, NodeSession& s, const std::string& text);
  void handlePeerInfoReq(SessionId id, NodeSession& s, const std::string& text);
  void handleLogout(SessionId id, NodeSession& s, const std::string& text);

  const NodeSession* sessionOf(const std::string& node) const;  // logged in and connected
  std::string endpointOf(const TopologyNode& n, const NodeSession& s) const;
  std::vector<std::string> allowedIpsFor(const std::string& node, const std::string& service) const;
  std::string nextMsgId();
  void event(const std::string& line);
  bool sendToNodeLocked(const std::string& node, const std::string& text);

  const Topology topology_;
  DevController& server_;
  const WgKeyPair keys_;
  std::function<void(const std::string&)> events_;

  mutable std::mutex mu_;  // guards everything below
  SessionTokens tokens_;
  std::map<SessionId, NodeSession> sessions_;
  std::map<std::string, SessionId> byNode_;  // node name -> its latest session
  std::set<std::pair<std::string, std::string>> waitingForService_;  // (node, service) refused as offline
  std::uint64_t msgCounter_ = 0;
};

}  // namespace veltrane::devcontroller
