#pragma once
// Login and client parameters.
//
// Each connection runs performClientLogin on its login task: a "LoginReq" is queued with a
// reply queue, the receive task hands the "LoginResp" over by "msgid", the token and the
// controller's WireGuard key are stored, the status becomes "Login Successful" and a
// "ClientInfo" report follows. The controller answers it with "ClientParams"
// (processClientParams, on the receive task).
//
// Endings of the login task:
//   reply with status 0                 stored, "Login Successful", client information sent
//   request not sent / reply undecodable  "Login error: %v", VeltraneError 1, WsTerminate
//   reply with another status           fatal: the process exits with status 1
//   connection ended while waiting      the task ends quietly; the controller loop decides
#include <stop_token>
#include <string>

#include "controller/node_ports.h"
#include "controller/ws_client.h"
#include "rpc/session_messages.h"
#include "util/error.h"

namespace veltrane::controller {

enum AuthenticationStrategyEnum : int { kAuthenticationStrategyLocal = 1 };

enum LoginErrorCode : int { kLoginReplyUndecodable = 1 };

struct LoginError {
  int code = 0;
  Error underlyingError;
  // "LoginError[code=%d ; underlyingError=%v]"
  std::string text() const;
  Error AsError() const { return Error(text()); }
};

// What authenticate gives: token and controller key, or an error. `connectionEnded` says the
// wait ended because the connection went away, not because the login failed.
struct AuthenticationResult {
  std::string token;
  std::string wgControllerKey;
  Error err;
  bool connectionEnded = false;
};

class authenticationStrategy {
 public:
  virtual ~authenticationStrategy() = default;
  virtual AuthenticationResult authenticate(WsClient& client, std::stop_token stop) = 0;
};

// Logs in with the node's own name, domain and password (the device id from tunnels' key) and
// the token of the record's last login.
class authenticationStrategyLocal : public authenticationStrategy {
 public:
  authenticationStrategyLocal(TunnelsPort& tunnels, const core::ClientData& clientData)
      : tunnels_(tunnels), clientData_(clientData) {}
  AuthenticationResult authenticate(WsClient& client, std::stop_token stop) override;
  Error sendLoginRequest(WsClient& client, std::shared_ptr<ReplyQueue> replies);
  // A reply with a non-zero status ends the process (fatal).
  AuthenticationResult processLoginResp(const std::string& reply);

 private:
  TunnelsPort& tunnels_;
  const core::ClientData& clientData_;
};

// The login task of one connection.
void performClientLogin(WsClient& client, NodePorts ports, AuthenticationStrategyEnum strategy,
                        std::stop_token stop);
// Makes every connection of `client` run performClientLogin with the local strategy.
void InstallLoginTask(WsClient& client, NodePorts ports);

// Reports key, port, addresses, capabilities and capacity (no reply queue). A stop request
// (the login task's connection ended) cuts the public-address attempts short.
void sendClientInfo(WsClient& client, NodePorts ports, std::stop_token stop = {});
// "ClientParams" from the controller, on the receive task.
Error processClientParams(const std::string& msg, NodePorts ports);
// Why the parameters' own address ("vip", one IPv4 address with an optional prefix length) or
// source network cannot be used; none when both can.
Error checkClientParamsValues(const rpc::ClientParamsResponse& p);
// The local API's logout: a "Logout" request (no reply queue) on the connection, with the
// record's token.
void ClientLogout(WsClient& client, const core::ClientData& clientData);
// "LogoutResp" from the controller: logged when it reports a failure.
Error processLogoutResp(const std::string& msg);

// The first 8 characters of the node's WireGuard public key ("" before the device exists).
std::string GetMyDeviceId(TunnelsPort& tunnels);

}  // namespace veltrane::controller
