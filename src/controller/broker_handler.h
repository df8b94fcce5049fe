#pragma once
// The authentication broker as the dispatcher sees it: the four "AuthBroker*" requests, each
// handed over on the receive task in the order they arrived.
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace veltrane::controller {

class BrokerHandler {
 public:
  virtual ~BrokerHandler() = default;
  // Each returns the reply to write back now, or nothing when the reply follows later through
  // the controller sender under the request's "msgid" (work that waits on a directory).
  virtual std::optional<boost::json::value> processAuthBrokerEnable(const std::string& msg) = 0;
  virtual std::optional<boost::json::value> processAuthBrokerDisable(const std::string& msg) = 0;
  virtual std::optional<boost::json::value> processAuthBrokerLogin(const std::string& msg) = 0;
  virtual std::optional<boost::json::value> processAuthBrokerGetUserList(const std::string& msg) = 0;
};

}  // namespace veltrane::controller
