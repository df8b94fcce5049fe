#pragma once
// The UDP side of the device. A bind opens one or more sockets and gives one receive function
// per socket; the device runs each on its own thread. Sends take a batch of datagrams for one
// endpoint, so a platform bind can use sendmmsg or UDP segmentation offload.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "wireguard/netaddr.h"
#include "wireguard/status.h"

namespace veltrane::wg {

struct Datagram {
  std::span<uint8_t> buf;  // capacity; the receive function fills the front
  size_t size = 0;  // the datagram's length; above buf.size() when it was cut to fit
  Endpoint source;
};

// Receives into up to msgs.size() datagrams; blocks until at least one arrives. Returns the
// count, or -1 once the bind is closed. Each function is called by one thread at a time.
// A datagram longer than its buffer is cut, with its whole length in size. A bind that can keep
// it back does so once, as a Tun keeps a long packet (tun.h): behind other datagrams it ends the
// call; first in a call, the call returns 0 with its length in msgs[0].size, and the caller may
// offer larger buffers.
using ReceiveFn = std::function<int(std::span<Datagram> msgs)>;

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens on port (0: any free port), reporting the bound port and the receive functions.
  // Not concurrent with Close or another Open.
  virtual Status Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) = 0;

  // Closes the sockets: blocked receive functions return -1, later sends fail. Idempotent.
  virtual void Close() = 0;

  // Sends each span as one datagram to the endpoint. A datagram the system refuses as too big
  // to send at all is skipped and the rest still go; the call then fails with EMSGSIZE.
  // Thread-safe.
  virtual Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) = 0;

  // Firewall mark of outgoing datagrams (0: none). Thread-safe.
  virtual Status SetMark(uint32_t mark) = 0;

  // Largest batch a receive function fills and a send takes at once.
  virtual size_t BatchSize() const = 0;

  // The MTU of the path toward the endpoint as the system knows it (the route's MTU, lowered
  // by what ICMP has taught it), or 0 when unknown. With probe_size, also sends one datagram
  // of that many bytes toward the endpoint that no hop may fragment, so a narrower hop answers
  // with ICMP and the next call knows. Its bytes are zero: a message type no receiver takes.
  // Thread-safe; a few system calls.
  virtual int PathMtu(const Endpoint& to, size_t probe_size) const = 0;

  // The MTU of this host's interface the endpoint's datagrams arrive on (Endpoint::src_ifindex),
  // or 0 when unknown. A path MTU as large as it was learnt from no narrower hop: datagrams
  // larger than it are fragmented here, before any hop. Thread-safe; a few system calls.
  virtual int LinkMtu(const Endpoint& to) const = 0;
};

}  // namespace veltrane::wg
