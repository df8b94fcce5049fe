// The answers of a node without an authentication broker.
#include "controller/dispatch.h"
#include "logging/logger.h"
#include "rpc/messages.h"
#include "util/json_record.h"

namespace veltrane::controller {
namespace {

constexpr std::int64_t kBrokerInternalFailure = 4;
constexpr std::string_view kBrokerUnavailable = "Authentication broker: not available in this build";

// The message id of a request, when its header can be read.
std::string msgIdOf(const std::string& msg) {
  // An unreadable header gives an empty id; the reply is still built with it.
  rpc::CommonHeader h;
  if (json::Decode(msg, h)) return {};
  return h.MsgId;
}

// Reply needs Cmd, MsgId, Status and StatusText members. The status text is also logged as an
// error.
template <class Reply>
boost::json::value unavailableReply(std::string cmd, const std::string& msg) {
  Reply r;
  r.Cmd = std::move(cmd);
  r.MsgId = msgIdOf(msg);
  r.Status = kBrokerInternalFailure;
  r.StatusText = std::string(kBrokerUnavailable);
  // if constexpr drops this line for the other reply types, which therefore need no Role.
  if constexpr (std::is_same_v<Reply, rpc::AuthBrokerLoginRes>) r.Role = "U";
  logging::Errorf("%s", r.StatusText);
  return json::ToValue(r);
}

}  // namespace

// The login is answered as "AuthBrokerLoginResp", the other three under the name of the request. A
// command that is none of the four gives nullopt, so the caller can tell that it was not answered
// here.
std::optional<boost::json::value> brokerUnavailableReply(const std::string& cmd, const std::string& msg) {
  if (cmd == "AuthBrokerLogin") return unavailableReply<rpc::AuthBrokerLoginRes>("AuthBrokerLoginResp", msg);
  if (cmd == "AuthBrokerEnable") return unavailableReply<rpc::CommonHeader>("AuthBrokerEnable", msg);
  if (cmd == "AuthBrokerDisable") return unavailableReply<rpc::CommonHeader>("AuthBrokerDisable", msg);
  if (cmd == "AuthBrokerGetUserList") {
    return unavailableReply<rpc::AuthBrokerUserListRes>("AuthBrokerGetUserList", msg);
  }
  return std::nullopt;
}

}  // namespace veltrane::controller
