#pragma once
// One HTTP request to the daemon's loopback API.
#include <chrono>
#include <cstdint>
#include <string>

namespace veltrane::ctl {

inline constexpr std::chrono::seconds kRequestLimit{10};

struct RpcResult {
  enum Stage { kOk, kCreate, kResponse, kBody } stage = kOk;  // where it failed
  std::string error;
  int status = 0;  // HTTP status of the answer
  std::string reason;
  std::string body;
};

// GET http://<host>:<port>/<prefix>/<route> with "Cache-Control: no-cache". The limit covers
// the name lookup, connecting (each address the name resolves to in turn), sending and reading
// the whole answer. The route must already be percent-encoded.
RpcResult RPC(const std::string& method, const std::string& host, std::int64_t port, const std::string& route,
              std::chrono::milliseconds limit = kRequestLimit);

}  // namespace veltrane::ctl
