#pragma once
// The WireGuard cross-platform configuration protocol as text, without any I/O, so that the
// client here and a device's socket server share one parser and one serializer.
//
// A message is a run of "key=value\n" lines ended by an empty line. Requests begin with
// "get=1" or "set=1". A get is answered with the device's keys, then each peer's keys (a peer
// begins at its "public_key"), then "errno=0"; a set is answered with "errno=0" alone. Failures
// are answered "errno=-N" with N from errno.h. Keys are lowercase hex on the wire.
//
// Request parsing is strict: unknown keys, peer keys before a "public_key", device keys after
// one and bad values give EINVAL; a line without '=' or a message that is not properly ended
// gives EPROTO. Response parsing ignores keys it does not know, so that a device may report
// more than we read.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "wgctrl/types.h"

namespace veltrane::wgctrl::uapi {

// No line of a valid message comes close to this; longer lines are rejected before parsing.
inline constexpr std::size_t kMaxLineLength = 1024;

// Index just past the empty line that ends the first message in buf, or npos when the message
// is not complete yet. A buffer that begins with "\n" holds an empty message of length 1.
std::size_t FindMessageEnd(std::string_view buf);

enum class Operation { kGet, kSet };

struct Request {
  Operation op = Operation::kGet;
  Config config;  // set only
};

// Outcome of parsing a request: errnum is the positive errno to answer with, 0 on success.
struct RequestResult {
  Request request;
  int errnum = 0;
  Error error;
};

// message: one whole message, including its ending empty line.
RequestResult ParseRequest(std::string_view message);

std::string SerializeGetRequest();                   // "get=1\n\n"
std::string SerializeSetRequest(const Config& cfg);  // keys in the order wg(8) sends them

// A get response into *out (name and type are left alone; public_key is derived from
// private_key). A nonzero errno, a missing errno line or a malformed message is an error.
Error ParseGetResponse(std::string_view message, Device* out);
// A set response: "errno=0" alone is success.
Error ParseSetResponse(std::string_view message);

// The device side: the answer to a get (device keys, peers, "errno=0") and to a failed or
// successful request ("errno=-N", errnum positive; 0 gives "errno=0").
std::string SerializeGetResponse(const Device& dev);
std::string SerializeErrno(int errnum);

}  // namespace veltrane::wgctrl::uapi
