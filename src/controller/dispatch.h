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
//   "DisconnectDevice"       processDisconnectDevice          -                  yes
//   "DisconnectPeersReq"     processDisconnectPeersMessage    -                  yes
//   "" / anything else       - ("Unknown Request Type" logged) -                 yes
//
// Pairing hands the raw message to the request waiting under its "msgid" in the reply table,
// if any; a message nobody waits for is dropped after its handler.
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "controller/ws_client.h"
#include "rpc/messages.h"

namespace veltrane::controller {

class Dispatcher : public MessageHandler {
 public:
  explicit Dispatcher(WsClient& client) : client_(client) {}
  std::optional<boost::json::value> processMessage(int msgType, const std::string& msg) override;
  std::optional<boost::json::value> processTextMessage(const std::string& msg);

 private:
  WsClient& client_;
};

// Makes `client` hand every message to a new dispatcher that lives as long as the process.
void InstallMessageHandler(WsClient& client);

// Handlers of this module (the client is the connection they end or answer on).
void processError(WsClient& client, const rpc::CommonHeader& header);
void processDisconnectDevice(WsClient& client, const std::string& msg);
void processDisconnectPeersMessage(const std::string& msg);
// Always returns a reply: an undecodable request is answered with status 4 and a text.
boost::json::value processFqdnResolution(const std::string& msg);

// Client notifications and their five kinds.
void processClientNotify(const std::string& msg);
void processNotifyClientReady(const rpc::ClientNotify& n);
void processNotifyServiceOnline(const rpc::ClientNotify& n);
void processNotifyPeerOffline(const rpc::ClientNotify& n);
void processNotifyTerminateEnclave(const rpc::ClientNotify& n);
void processNotifyPeerAlreadyConnected(const rpc::ClientNotify& n);

}  // namespace veltrane::controller
