#pragma once
// The gateway's side of the controller's four broker requests, and whether (and with which
// directories) the node currently serves as a broker. That state lives in memory only.
//
// Enable and disable are answered at once, in order, on the task that receives controller
// messages. Logins and user lists wait on directories: they go to the broker's own worker with a
// copy of the settings and are answered later through the controller sender under the request's
// "msgid". When the worker's queue is full the request is answered at once with status 4.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "broker/auth_broker.h"
#include "broker/broker_worker.h"
#include "controller/broker_handler.h"
#include "core/client.h"
#include "rpc/broker_messages.h"
#include "rpc/sender.h"

namespace veltrane::broker {

class AuthBrokerMessageProcessor : public controller::BrokerHandler {
 public:
  static constexpr std::size_t kQueueCapacity = 16;

  // `client` gives the login token the replies carry; `options` the directories' trusted CAs
  // and time limits.
  AuthBrokerMessageProcessor(rpc::ControllerSender& sender, const core::ClientData& client, LdapOptions options = {},
                             std::size_t queueCapacity = kQueueCapacity);
  ~AuthBrokerMessageProcessor() override;

  std::optional<boost::json::value> processAuthBrokerEnable(const std::string& msg) override;
  std::optional<boost::json::value> processAuthBrokerDisable(const std::string& msg) override;
  std::optional<boost::json::value> processAuthBrokerLogin(const std::string& msg) override;
  std::optional<boost::json::value> processAuthBrokerGetUserList(const std::string& msg) override;

 private:
  // The directory work of one request, on the worker; the reply goes out through the sender.
  void login(rpc::AuthBrokerLoginReq req, rpc::AuthBrokerLoginRes reply, std::string type,
             std::vector<AuthBrokerConfiguration> config);
  void getUserList(rpc::AuthBrokerUserListReq req, rpc::AuthBrokerUserListRes reply, std::string type,
                   std::vector<AuthBrokerConfiguration> config);
  void send(std::shared_ptr<const rpc::RPCMessageIdentifiable> reply, const std::string& cmd,
            const std::string& msgId);
  void clearConfiguration();

  rpc::ControllerSender& sender_;
  const core::ClientData& client_;
  const LdapOptions options_;

  // Touched only by the task that receives controller messages.
  bool isAuthBrokerGateway_ = false;
  std::string authBrokerType_ = "Veltrane";
  std::vector<AuthBrokerConfiguration> authBrokerConfiguration_;

  BrokerWorker worker_;  // last: stopped first, while the members its jobs use still exist
};

// "YYYYMMDDHHMMSSZ" in UTC (the LDAP generalized time form).
std::string generalizedTime(std::chrono::system_clock::time_point t);

}  // namespace veltrane::broker
