#include "controller/dispatch.h"

#include <chrono>

#include "controller/login.h"
#include "core/client.h"
#include "core/config.h"
#include "logging/logger.h"
#include "rpc/decode.h"
#include "util/json_record.h"

namespace veltrane::controller {

using logging::Debugf;
using logging::Errorf;
using logging::Infof;

namespace {

// RFC 6455 opcodes that carry no request.
constexpr int kCloseFrame = 8, kPingFrame = 9, kPongFrame = 10;

}  // namespace

std::optional<boost::json::value> Dispatcher::processMessage(int msgType, const std::string& msg) {
  Debugf("msg.processMessage() msgType=%d", msgType);
  ports_.clientData.SetLastRecvTime(std::chrono::system_clock::now());
  ports_.clientData.SendCountSinceLastRecv.exchange(0);
  switch (msgType) {
    case kTextMessage:
      return processTextMessage(msg);
    case kBinaryMessage:
    case kCloseFrame:
    case kPingFrame:
    case kPongFrame:
      return std::nullopt;
    default:
      Errorf("Unknown message type %d\n", msgType);
      return std::nullopt;
  }
}

std::optional<boost::json::value> Dispatcher::processTextMessage(const std::string& msg) {
  rpc::CommonHeader header;
  // The whole message is parsed to read its header; a broker request carries passwords, so
  // the parse lives in memory that is wiped when it goes.
  if (Error e = json::DecodeSecret(msg, header)) {
    Errorf("processTextMessage: Error unmarshalling RpcCommon: %v", e);
    return std::nullopt;
  }
  Debugf("Processing Text Message - Cmd=%s", header.Cmd);
  const std::string& cmd = header.Cmd;

  // Requests with a reply of their own; never paired.
  if (cmd == "ResolveFqdns") return processFqdnResolution(msg);
  if (cmd == "AuthBrokerLogin" || cmd == "AuthBrokerEnable" || cmd == "AuthBrokerDisable" ||
      cmd == "AuthBrokerGetUserList") {
    return processAuthBroker(cmd, msg);
  }

  if (cmd == "Error") {
    processError(client_, header);
  } else if (cmd == "PeerInfo") {
    ports_.tunnels.processPeerInfo(msg);
  } else if (cmd == "LoginResp") {
    // The login task waits for it.
  } else if (cmd == "LogoutResp") {
    processLogoutResp(msg);
  } else if (cmd == "ClientNotify") {
    processClientNotify(msg, ports_.tunnels, ports_.clientData);
  } else if (cmd == "ClientParams") {
    processClientParams(msg, ports_);
  } else if (cmd == "DisconnectDevice") {
    processDisconnectDevice(client_, msg, ports_.tunnels);
  } else if (cmd == "DisconnectPeersReq") {
    processDisconnectPeersMessage(msg, ports_.tunnels);
  } else if (!cmd.empty()) {
    Errorf("Unknown Request Type %s\n", cmd);
  }
  client_.responseChannels().Deliver(header.MsgId, veltraneResponse{msg, {}});
  return std::nullopt;
}

std::optional<boost::json::value> Dispatcher::processAuthBroker(const std::string& cmd, const std::string& msg) {
  if (!broker_) return brokerUnavailableReply(cmd, msg);
  if (cmd == "AuthBrokerLogin") return broker_->processAuthBrokerLogin(msg);
  if (cmd == "AuthBrokerEnable") return broker_->processAuthBrokerEnable(msg);
  if (cmd == "AuthBrokerDisable") return broker_->processAuthBrokerDisable(msg);
  return broker_->processAuthBrokerGetUserList(msg);
}

void processError(WsClient& client, const rpc::CommonHeader& header) {
  Errorf("RCVD ERROR message: %d %s\n", header.Status, header.StatusText);
  client.WsDisconnect();
}

void processDisconnectDevice(WsClient& client, const std::string& msg, TunnelsPort& tunnels) {
  if (!rpc::unmarshallMessage<rpc::DisconnectionReq>(msg)) {
    Errorf("Unable to disconnect. Message unmarshall error.");
    return;
  }
  tunnels.ForgetSavedState();
  // The local API's Terminate: the connection ends not recoverable, peers are ended.
  Infof("Terminate Called\n");
  client.WsTerminate();
}

void processDisconnectPeersMessage(const std::string& msg, TunnelsPort& tunnels) {
  rpc::DisconnectionReq req;
  if (Error e = json::Decode(msg, req)) {
    Errorf("processDisconnectPeersMessage: Error unmarshalling RpcDisconnectionRequest: %v", e);
    return;
  }
  if (core::Config.Client.Role == "S") {
    tunnels.TerminatePeersFromAdapter(req.WgKey);
  } else {
    Errorf("DisconnectPeers message sent erroneously to an adapter.");
  }
}

}  // namespace veltrane::controller
