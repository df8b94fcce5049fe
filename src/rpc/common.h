#pragma once
// The common header of every controller message and the interface of the daemon's requests.
//
// Keys, their order and which are left out when empty are declared once per record (see
// util/json_record.h). A record that embeds the header carries its keys first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.h"

namespace veltrane::rpc {

using json::kAlways;
using json::kOmitEmpty;

// A request the daemon puts on the send queue. GetMessageId is the id a reply is paired by
// (empty: never paired); ToJson is the record's wire form.
class RPCMessageIdentifiable {
 public:
  virtual ~RPCMessageIdentifiable() = default;
  virtual std::string GetMessageId() const = 0;
  virtual std::string ToJson() const = 0;
};

struct CommonHeader {
  std::string Cmd;
  std::string MsgId;
  std::string Token;
  std::int64_t Status = 0;  // 0 is success
  std::string StatusText;
  static void JsonFields(json::Fields<CommonHeader>& f) {
    f.field("cmd", &CommonHeader::Cmd)
        .field("msgid", &CommonHeader::MsgId)
        .field("token", &CommonHeader::Token, kOmitEmpty)
        .field("status", &CommonHeader::Status, kOmitEmpty)
        .field("text", &CommonHeader::StatusText, kOmitEmpty);
  }
};

template <class Self>
class Request : public RPCMessageIdentifiable {
 public:
  std::string GetMessageId() const override { return static_cast<const Self&>(*this).MsgId; }
  std::string ToJson() const override { return json::Encode(static_cast<const Self&>(*this)); }
};

}  // namespace veltrane::rpc
