#pragma once
// Decoding a controller message into a record, and offering items to queues without waiting.
#include <memory>
#include <string_view>

#include "logging/logger.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/json_record.h"

namespace veltrane::rpc {

// A new record of type T filled from the message, or null with `err` set. Logs
// "Unmarshalling error: %v\n" on failure.
template <class T>
std::shared_ptr<T> unmarshallMessage(std::string_view msg, Error* err = nullptr) {
  auto rec = std::make_shared<T>();
  Error e = json::Decode(msg, *rec);
  if (err) *err = e;
  if (e) {
    logging::Errorf("Unmarshalling error: %v\n", e);
    return nullptr;
  }
  return rec;
}

// Offers `value` to `ch` without waiting. When the queue cannot take it at once (full, or no
// receiver waiting on a hand-over queue) it is dropped with a debug line naming its type.
template <class T>
bool sendNonBlockingChannelMessage(Chan<T>& ch, T value, std::string_view typeName) {
  if (ch.try_send(value)) return true;
  logging::Debugf("Message %v of type %s not sent to channel", value, typeName);
  return false;
}

// The same for a record: a reference to a copy of it is offered.
template <class T>
bool sendNonBlockingChannelPMessage(Chan<std::shared_ptr<T>>& ch, const T& record, std::string_view typeName) {
  auto copy = std::make_shared<T>(record);
  if (ch.try_send(copy)) return true;
  logging::Debugf("Message %v of type %s not sent to channel", record, typeName);
  return false;
}

}  // namespace veltrane::rpc
