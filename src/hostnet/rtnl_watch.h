#pragma once
// A subscription to the kernel's rtnetlink notifications for links, IPv4/IPv6 addresses and
// IPv4/IPv6 routes, in the calling thread's network namespace. It reports only what can take
// something away from one device: its link deleted or set down, an address deleted from it, a
// route through it deleted. Additions (the node's own repairs among them) are not reported.
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.h"

namespace veltrane::hostnet {

// What one read of notifications says about the watched device.
struct RtnlLoss {
  bool lost = false;      // something of the device may have been removed
  bool overrun = false;   // the kernel dropped notifications: anything may have changed
};

// Reads a buffer of rtnetlink messages; linkIndex 0 takes every link for the watched one.
RtnlLoss ScanRtnlMessages(std::span<const std::uint8_t> buffer, int linkIndex);

class RtnlWatch {
 public:
  RtnlWatch();  // opens and subscribes; err() says why it could not
  ~RtnlWatch();
  RtnlWatch(const RtnlWatch&) = delete;
  RtnlWatch& operator=(const RtnlWatch&) = delete;

  const Error& err() const { return err_; }
  int fd() const { return fd_; }  // to poll for input; -1 after a failure
  // Reads every notification waiting (never blocks) and scans it for the device.
  RtnlLoss Drain(int linkIndex);

 private:
  int fd_ = -1;
  Error err_;
};

}  // namespace veltrane::hostnet
