#pragma once
// An in-memory UDP network for tests. Binds attach to a MemoryNetwork under an address; a
// datagram sent to an endpoint reaches the bind open on it. A filter sees every datagram and
// may change or drop it (loss, tampering, capture for replay). A bind may change its address
// while open (roaming).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wireguard/bind.h"

namespace veltrane::wg {

class MemoryNetwork {
 public:
  // Returns false to drop the datagram; may modify it.
  using Filter =
      std::function<bool(const Endpoint& from, const Endpoint& to, std::vector<uint8_t>& dgram)>;

  void SetFilter(Filter f);
  // Delivers a datagram as if from sent it; false when nobody listens on to. Thread-safe.
  bool Deliver(const Endpoint& from, const Endpoint& to, std::vector<uint8_t> dgram);

  struct Socket {
    std::mutex mu;  // guards inbox and closed
    std::condition_variable cv;
    std::deque<std::pair<Endpoint, std::vector<uint8_t>>> inbox;
    bool closed = false;
    bool kept_back = false;  // the first datagram was too long for the last call's buffer
  };
  // False when something already listens there.
  bool Attach(const Endpoint& at, std::shared_ptr<Socket> s);
  void Detach(const Endpoint& at);
  uint16_t FreePort(const IpAddr& addr);

 private:
  std::mutex mu_;  // guards sockets_, filter_, next_port_
  std::map<std::string, std::shared_ptr<Socket>> sockets_;
  Filter filter_;
  uint16_t next_port_ = 40000;
};

class MemoryBind final : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork> net, IpAddr addr);
  ~MemoryBind() override;

  // Moves an open bind to another address, as a host that roams. Thread-safe.
  void SetAddress(const IpAddr& addr);
  Endpoint LocalEndpoint() const;
  uint32_t mark() const;

  Status Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) override;
  void Close() override;
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override;
  Status SetMark(uint32_t mark) override;
  int PathMtu(const Endpoint&, size_t) const override { return path_mtu_.load(); }
  int LinkMtu(const Endpoint&) const override { return link_mtu_.load(); }
  // What PathMtu and LinkMtu report for every endpoint (0 at first: unknown).
  void SetPathMtu(int mtu) { path_mtu_.store(mtu); }
  void SetLinkMtu(int mtu) { link_mtu_.store(mtu); }
  size_t BatchSize() const override { return 32; }

 private:
  std::shared_ptr<MemoryNetwork> net_;
  mutable std::mutex mu_;  // guards the fields below
  Endpoint local_;
  uint32_t mark_ = 0;
  std::shared_ptr<MemoryNetwork::Socket> socket_;
  std::atomic<int> path_mtu_{0};
  std::atomic<int> link_mtu_{0};
};

}  // namespace veltrane::wg
