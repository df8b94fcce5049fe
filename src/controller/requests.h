#pragma once
// Items of the send queue and the reply pairing table.
//
// A requester that wants the reply passes a reply queue with its request. The connection task
// enters it in the pairing table under the request's message id before writing the request; the
// receive side hands the controller's reply to it by "msgid". When the connection ends first,
// the reply queue is closed: a requester waiting on it wakes with nothing (connection gone).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/messages.h"
#include "util/chan.h"
#include "util/error.h"

namespace veltrane::controller {

struct veltraneResponse {
  std::string payload;  // the raw reply message
  Error err;            // sending the request failed
};

using ReplyQueue = Chan<veltraneResponse>;

struct veltraneRequest {
  std::shared_ptr<const rpc::RPCMessageIdentifiable> payload;
  std::shared_ptr<ReplyQueue> responseChannel;  // null: nobody waits for the reply
};

// How long a reply is offered to a requester that is not waiting for it any more.
inline constexpr std::chrono::seconds kReplyHandOverLimit{5};

// responseChannels: message id -> reply queue.
class ReplyTable {
 public:
  void Register(const std::string& msgId, std::shared_ptr<ReplyQueue> q);
  // Removes and returns the queue waiting under msgId, if any.
  std::shared_ptr<ReplyQueue> Take(const std::string& msgId);
  // Hands `reply` to the requester waiting under msgId and removes the entry; false when nobody
  // waits. Waits at most kReplyHandOverLimit for the requester to take it.
  bool Deliver(const std::string& msgId, veltraneResponse reply);
  // Closes every waiting reply queue and empties the table (the connection ended).
  void CloseAll();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards table_
  std::map<std::string, std::shared_ptr<ReplyQueue>> table_;
};

}  // namespace veltrane::controller
