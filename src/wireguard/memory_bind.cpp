#include "wireguard/memory_bind.h"

#include <cerrno>
#include <cstring>

namespace veltrane::wg {
namespace {
constexpr size_t kInboxLimit = 4096;  // like a socket buffer: beyond it datagrams are lost
}

void MemoryNetwork::SetFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

bool MemoryNetwork::Deliver(const Endpoint& from, const Endpoint& to, std::vector<uint8_t> dgram) {
  Filter filter;
  {
    std::lock_guard lock(mu_);
    filter = filter_;
  }
  if (filter && !filter(from, to, dgram)) return true;
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    auto it = sockets_.find(to.ToString());
    if (it == sockets_.end()) return false;
    s = it->second;
  }
  std::lock_guard lock(s->mu);
  if (s->closed || s->inbox.size() >= kInboxLimit) return true;
  Endpoint src;
  src.addr = from.addr;
  src.port = from.port;
  s->inbox.emplace_back(src, std::move(dgram));
  s->cv.notify_one();
  return true;
}

bool MemoryNetwork::Attach(const Endpoint& at, std::shared_ptr<Socket> s) {
  std::lock_guard lock(mu_);
  return sockets_.emplace(at.ToString(), std::move(s)).second;
}

void MemoryNetwork::Detach(const Endpoint& at) {
  std::lock_guard lock(mu_);
  sockets_.erase(at.ToString());
}

uint16_t MemoryNetwork::FreePort(const IpAddr& addr) {
  std::lock_guard lock(mu_);
  for (;;) {
    uint16_t p = next_port_++;
    if (next_port_ == 0) next_port_ = 40000;
    Endpoint e;
    e.addr = addr;
    e.port = p;
    if (!sockets_.count(e.ToString())) return p;
  }
}

MemoryBind::MemoryBind(std::shared_ptr<MemoryNetwork> net, IpAddr addr) : net_(std::move(net)) {
  local_.addr = addr;
}

MemoryBind::~MemoryBind() { Close(); }

void MemoryBind::SetAddress(const IpAddr& addr) {
  std::lock_guard lock(mu_);
  if (socket_) {
    net_->Detach(local_);
    local_.addr = addr;
    net_->Attach(local_, socket_);
  } else {
    local_.addr = addr;
  }
}

Endpoint MemoryBind::LocalEndpoint() const {
  std::lock_guard lock(mu_);
  return local_;
}

uint32_t MemoryBind::mark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

Status MemoryBind::Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) {
  std::lock_guard lock(mu_);
  if (socket_) return Status::Fail(EBUSY, "bind already open");
  Endpoint at = local_;
  at.port = port ? port : net_->FreePort(local_.addr);
  auto s = std::make_shared<MemoryNetwork::Socket>();
  if (!net_->Attach(at, s)) return Status::Fail(EADDRINUSE, "address in use: " + at.ToString());
  local_ = at;
  socket_ = s;
  *bound_port = local_.port;
  receivers->push_back([s](std::span<Datagram> msgs) -> int {
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->closed || !s->inbox.empty(); });
    if (s->closed) return -1;
    int n = 0;
    while (n < static_cast<int>(msgs.size()) && !s->inbox.empty()) {
      auto& [from, data] = s->inbox.front();
      if (data.size() > msgs[n].buf.size()) {  // kept back once, as the Linux bind does
        if (n > 0) break;
        if (!s->kept_back) {
          s->kept_back = true;
          msgs[0].size = data.size();
          return 0;
        }
      }
      s->kept_back = false;
      std::memcpy(msgs[n].buf.data(), data.data(), std::min(data.size(), msgs[n].buf.size()));
      msgs[n].size = data.size();  // past the buffer when cut, as the Linux bind reports it
      msgs[n].source = from;
      s->inbox.pop_front();
      ++n;
    }
    return n;
  });
  return Status::Ok();
}

void MemoryBind::Close() {
  std::lock_guard lock(mu_);
  if (!socket_) return;
  net_->Detach(local_);
  {
    std::lock_guard l(socket_->mu);
    socket_->closed = true;
    socket_->cv.notify_all();
  }
  socket_.reset();
}

Status MemoryBind::Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
  Endpoint from;
  {
    std::lock_guard lock(mu_);
    if (!socket_) return Status::Fail(EBADF, "bind closed");
    from = local_;
  }
  for (auto d : datagrams) net_->Deliver(from, to, std::vector<uint8_t>(d.begin(), d.end()));
  return Status::Ok();
}

Status MemoryBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  return Status::Ok();
}

}  // namespace veltrane::wg
