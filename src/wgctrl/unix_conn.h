#pragma once
// UnixConn: one stream connection to a UNIX socket in which every step (connect, write, read)
// shares a single deadline, so that a peer that hangs cannot hold the caller beyond it.
// Not thread-safe: one owner at a time. The descriptor is closed by the destructor.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace veltrane::wgctrl {

class UnixConn {
 public:
  using Clock = std::chrono::steady_clock;

  UnixConn() = default;
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // A missing socket file and a socket that nobody listens on give errors whose text says so;
  // not_found is set for both so that callers can tell a gone device from a failing one.
  Error Connect(const std::string& path, Clock::time_point deadline, bool* not_found = nullptr);
  Error WriteAll(std::string_view data, Clock::time_point deadline);
  // Reads until buf holds one whole message (see uapi::FindMessageEnd) and returns its length
  // in *len; bytes after it stay in buf. More than max_bytes without an end is an error.
  Error ReadMessage(std::string* buf, std::size_t max_bytes, Clock::time_point deadline,
                    std::size_t* len);

 private:
  // Waits for events on the descriptor until the deadline.
  Error Wait(short events, Clock::time_point deadline, const char* what);

  int fd_ = -1;
};

}  // namespace veltrane::wgctrl
