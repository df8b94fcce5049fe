#pragma once
// Routing of the controller's messages, on the receive task, one at a time.
//
//   "cmd"                    handler                          reply              paired by "msgid"
//   "Error"                  processError                     -                  yes
//   "PeerInfo"               tunnels' processPeerInfo         -                  yes
//   "LoginResp"              - (the login task waits for it)  -                  yes
//   "LogoutResp"             processLogoutResp                -                  yes
//   "ClientNotify"           processClientNotify              -                  yes
//   "ClientParams"           processClientParams              -                  yes
//   "ResolveFqdns"           processFqdnResolution            "FqndResolResp"    no
//   "AuthBroker*" (4 cmds)   the broker's handlers            the broker's       no
//                            (none: status 4, "not available")
//   "DisconnectDevice"       processDisconnectDevice          -                  yes
//   "DisconnectPeersReq"     processDisconnectPeersMessage    -                  yes
//   "" / anything else       - ("Unknown Request Type" logged) -                 yes
//
// Pairing hands the raw message to the request waiting under its "msgid" in the reply table,
// if any; a message nobody waits for is dropped after its handler.
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "controller/broker_handler.h"
#include "controller/node_ports.h"
#include "controller/ws_client.h"
#include "rpc/messages.h"

namespace veltrane::controller {

// The client is the connection the handlers end or answer on; the ports reach the tunnels and
// the host; broker may be null (each "AuthBroker*" request is then answered with status 4).
class Dispatcher : public MessageHandler {
 public:
  Dispatcher(WsClient& client, NodePorts ports, BrokerHandler* broker)
      : client_(client), ports_(ports), broker_(broker) {}
  std::optional<boost::json::value> processMessage(int msgType, const std::string& msg) override;
  std::optional<boost::json::value> processTextMessage(const std::string& msg);

 private:
  std::optional<boost::json::value> processAuthBroker(const std::string& cmd, const std::string& msg);

  WsClient& client_;
  NodePorts ports_;
  BrokerHandler* const broker_;
};

// Handlers of this module.
void processError(WsClient& client, const rpc::CommonHeader& header);
void processDisconnectDevice(WsClient& client, const std::string& msg, TunnelsPort& tunnels);
void processDisconnectPeersMessage(const std::string& msg, TunnelsPort& tunnels);
// Always returns a reply: an undecodable request is answered with status 4 and a text.
boost::json::value processFqdnResolution(const std::string& msg);
// The reply to an "AuthBroker*" request when the node has no broker: status 4 and the text
// "Authentication broker: not available in this build"; nothing for another command.
std::optional<boost::json::value> brokerUnavailableReply(const std::string& cmd, const std::string& msg);

// Client notifications and their five kinds; a peer is requested again for the first of the
// record's policies for its service.
void processClientNotify(const std::string& msg, TunnelsPort& tunnels, const core::ClientData& clientData);
void processNotifyClientReady(const rpc::ClientNotify& n);
void processNotifyServiceOnline(const rpc::ClientNotify& n, TunnelsPort& tunnels,
                                const core::ClientData& clientData);
void processNotifyPeerOffline(const rpc::ClientNotify& n, TunnelsPort& tunnels,
                              const core::ClientData& clientData);
void processNotifyTerminateEnclave(const rpc::ClientNotify& n, TunnelsPort& tunnels);
void processNotifyPeerAlreadyConnected(const rpc::ClientNotify& n, TunnelsPort& tunnels);

}  // namespace veltrane::controller
