#pragma once
// The daemon's answer on the control socket, frame by frame (web/control_frames.h), read in
// large pieces: one read takes in whatever the socket holds, often several frames, and each
// payload is handed out where it lies in the buffer. A capture at full rate then costs
// veltranectl a few system calls per frame of hundreds of packets and no copy of its own.
#include <csignal>
#include <cstddef>
#include <string_view>
#include <vector>

#include "web/control_frames.h"

namespace veltrane::ctl {

class FrameReader {
 public:
  enum class Result {
    kFrame,        // *kind and *payload are set
    kEnd,          // the stream ended (or failed) before a whole frame
    kOversized,    // a frame longer than kControlFrameLimit
    kInterrupted,  // the flag was set while waiting for more
  };

  // fd: the connected control socket. interrupted: a signal handler's flag, looked at between
  // short waits, so that a signal landing just before a wait is not missed.
  FrameReader(int fd, const volatile std::sig_atomic_t& interrupted);

  // The next frame; its payload stays valid until the next call.
  Result Next(web::FrameKind* kind, std::string_view* payload);

 private:
  bool Fill();  // reads what the socket has (waiting for something); false at end or interrupt

  int fd_;
  const volatile std::sig_atomic_t& interrupted_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;  // the bytes not handed out yet
};

}  // namespace veltrane::ctl
