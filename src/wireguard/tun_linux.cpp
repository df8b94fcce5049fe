#include "wireguard/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wireguard/datagram_burst.h"
#include "wireguard/tun_coalesce.h"

namespace veltrane::wg {
namespace {

// Newer than the uapi headers of the build host; the running kernel says whether it has them.
constexpr unsigned kTunFUso4 = 0x20;
constexpr unsigned kTunFUso6 = 0x40;

Status Errno(const std::string& what) {
  int e = errno;
  return Status::Fail(e, what + ": " + std::strerror(e));
}

// Runs one SIOC* interface ioctl on a throw-away datagram socket of the current namespace.
bool IfIoctl(unsigned long req, ifreq* ifr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int r = ::ioctl(s, req, ifr);
  int saved = errno;
  ::close(s);
  errno = saved;
  return r == 0;
}

// Asks for the richest set of offloads the kernel takes: USO needs 6.2, TSO_ECN is optional,
// checksum offload with TSO4/TSO6 is the base. Returns the accepted TUN_F_* flags, 0 for none.
unsigned ProbeOffloads(int fd) {
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  const unsigned tries[] = {base | TUN_F_TSO_ECN | kTunFUso4 | kTunFUso6, base | TUN_F_TSO_ECN,
                            base};
  for (unsigned f : tries)
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(f)) == 0) return f;
  (void)::ioctl(fd, TUNSETOFFLOAD, 0UL);
  return 0;
}

// Shared tail of Create and Adopt: non-blocking, real name, virtio header and offloads, index,
// MTU.
Status Finish(int fd, int mtu, std::string* name, int* ifindex, bool* vnet, unsigned* offloads) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Errno("tun non-blocking");
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) return Errno("tun get interface");
  *name = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  *vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  *offloads = 0;
  if (*vnet) {
    // An adopted descriptor may have another header size set; ours is the 10-byte legacy one.
    int size = static_cast<int>(kVirtioNetHdrLen);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return Errno("tun set virtio header size");
    *offloads = ProbeOffloads(fd);
  }
  ifreq q{};
  std::strncpy(q.ifr_name, name->c_str(), IFNAMSIZ - 1);
  if (!IfIoctl(SIOCGIFINDEX, &q)) return Errno("tun interface index");
  *ifindex = q.ifr_ifindex;
  ifreq m{};
  std::strncpy(m.ifr_name, name->c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (!IfIoctl(SIOCSIFMTU, &m)) return Errno("tun set mtu");
  return Status::Ok();
}

}  // namespace

LinuxTun::LinuxTun(int fd, int wake_fd, std::string name, int ifindex, int mtu, bool vnet,
                   unsigned offloads)
    : fd_(fd),
      wake_fd_(wake_fd),
      name_(std::move(name)),
      ifindex_(ifindex),
      mtu_(mtu),
      vnet_(vnet),
      offloads_(offloads),
      tcp_ok_((offloads & (TUN_F_TSO4 | TUN_F_TSO6)) == (TUN_F_TSO4 | TUN_F_TSO6)),
      udp_ok_((offloads & (kTunFUso4 | kTunFUso6)) == (kTunFUso4 | kTunFUso6)),
      rbuf_(vnet ? new uint8_t[kReadBufSize] : nullptr) {}

LinuxTun::~LinuxTun() {
  Close();
  if (state_thread_.joinable()) state_thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

Status LinuxTun::Build(int fd, int mtu, std::unique_ptr<LinuxTun>* out) {
  std::string name;
  int ifindex = 0;
  bool vnet = false;
  unsigned offloads = 0;
  if (Status st = Finish(fd, mtu, &name, &ifindex, &vnet, &offloads)) {
    ::close(fd);
    return st;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Status st = Errno("eventfd");
    ::close(fd);
    return st;
  }
  out->reset(new LinuxTun(fd, wake, std::move(name), ifindex, mtu, vnet, offloads));
  return (*out)->StartStateListener();
}

Status LinuxTun::Create(const std::string& name, int mtu, std::unique_ptr<LinuxTun>* out) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Status::Fail(EINVAL, "invalid interface name \"" + name + "\"");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  int r = ::ioctl(fd, TUNSETIFF, &ifr);
  if (r < 0 && errno == EINVAL) {  // a kernel without virtio headers on TUN: plain packets
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    r = ::ioctl(fd, TUNSETIFF, &ifr);
  }
  if (r < 0) {
    Status st = Errno("create tun " + name);
    ::close(fd);
    return st;
  }
  return Build(fd, mtu, out);
}

Status LinuxTun::Adopt(int fd, int mtu, std::unique_ptr<LinuxTun>* out) {
  if (fd < 0) return Status::Fail(EBADF, "invalid tun descriptor");
  return Build(fd, mtu, out);
}

Status LinuxTun::StartStateListener() {
  LinkWatch watch;
  if (Status st = LinkWatch::Open(fd_, &watch)) return st;
  // Read the state only after subscribing, so no change falls between the two.
  bool up = false;
  if (watch.ReadIsUp(fd_, &up)) up_ = up;
  ifindex_ = watch.ifindex();
  state_thread_ = std::thread(&LinuxTun::StateLoop, this, std::move(watch));
  return Status::Ok();
}

bool LinuxTun::Follow(LinkWatch* watch) {
  LinkWatch moved;
  bool up = false;
  if (LinkWatch::Open(fd_, &moved) || !moved.ReadIsUp(fd_, &up)) return false;
  *watch = std::move(moved);
  ifindex_ = watch->ifindex();
  return up;
}

void LinuxTun::SetStateCallback(std::function<void(bool)> cb) {
  std::lock_guard lock(cb_mu_);
  state_cb_ = std::move(cb);
}

void LinuxTun::StateLoop(LinkWatch watch) {
  alignas(nlmsghdr) char buf[8192];
  while (!closed_) {
    const int nl = watch.netlink_fd();
    pollfd fds[2] = {{nl, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    bool seen = false, up = up_.load(), left_namespace = false;
    for (;;) {
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == ENOBUFS) {  // overrun: ask the kernel directly
          seen = watch.ReadIsUp(fd_, &up) || seen;
          left_namespace = !watch.Holds(fd_);
          continue;
        }
        break;  // EAGAIN: drained
      }
      // The remaining length stays signed: NLMSG_NEXT subtracts the aligned message length,
      // and an unsigned count would wrap past the end of the buffer instead of ending the loop.
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (ifi->ifi_index != watch.ifindex()) continue;
        if (h->nlmsg_type == RTM_NEWLINK) FollowMtu(h);
        up = h->nlmsg_type == RTM_NEWLINK && (ifi->ifi_flags & IFF_UP) != 0;
        // The interface left this namespace: moved to another one, or deleted.
        if (h->nlmsg_type == RTM_DELLINK) left_namespace = true;
        seen = true;
      }
    }
    // Moved: listen where it is now (where it arrives down, until someone sets it up there).
    if (left_namespace && !watch.Holds(fd_)) {
      up = Follow(&watch);
      seen = true;
    }
    if (!seen || up_.exchange(up) == up || closed_) continue;
    std::lock_guard lock(cb_mu_);
    if (state_cb_) state_cb_(up);
  }
}

void LinuxTun::FollowMtu(const nlmsghdr* h) {
  int left = static_cast<int>(IFLA_PAYLOAD(h));
  for (auto* a = IFLA_RTA(NLMSG_DATA(h)); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type != IFLA_MTU || RTA_PAYLOAD(a) < sizeof(uint32_t)) continue;
    uint32_t mtu;
    std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
    if (mtu > 0 && mtu <= 65535) mtu_.store(static_cast<int>(mtu), std::memory_order_relaxed);
  }
}

bool LinuxTun::WaitReadable() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
  if (fds[1].revents) return false;
  return !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL));
}

int LinuxTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  return vnet_ ? ReadVnet(bufs, sizes, offset) : ReadPlain(bufs, sizes, offset);
}

int LinuxTun::ReadPlain(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) {
  bool woke = false;
  for (;;) {
    if (closed_) return -1;
    int n = 0;
    while (static_cast<size_t>(n) < bufs.size()) {
      std::span<uint8_t> b = bufs[n];
      if (b.size() <= offset || (woke && n > 0)) break;  // woken: a lone packet goes at once
      ssize_t r = ::read(fd_, b.data() + offset, b.size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return n > 0 ? n : -1;  // the interface is gone; the next call reports it
      }
      if (r == 0) continue;
      sizes[n++] = static_cast<size_t>(r);
    }
    if (n > 0) return n;
    if (!WaitReadable()) return -1;
    woke = true;
  }
}

// Each read lands in rbuf_ (a super-packet does not fit the caller's buffers) and is handed out
// through seg_. Segments that do not fit this batch stay in seg_ for the next call, and so does
// a segment too long for its buffer, once (tun.h).
// After a wait, the call returns what the first read brought without trying another read: a
// lone packet (a ping, a request) then leaves without a read that would only find the queue
// empty, and a burst is read in full by the next call.
int LinuxTun::ReadVnet(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       size_t offset) {
  bool woke = false;
  for (;;) {
    if (closed_) return -1;
    size_t n = 0;
    while (n < bufs.size() && bufs[n].size() > offset) {
      if (!seg_.Done()) {
        const size_t room = bufs[n].size() - offset;
        const size_t need = seg_.NextSize();
        if (need > room && n > 0) break;  // first in the next call
        if (need > room && !kept_back_) {
          kept_back_ = true;
          sizes[0] = need;
          return 0;
        }
        kept_back_ = false;
        const size_t len = seg_.Next(bufs[n].subspan(offset));
        sizes[n] = len ? len : need;  // cut: reported past the buffer, so it is counted
        ++n;
        continue;
      }
      if (woke && n > 0) break;
      ssize_t r = ::read(fd_, rbuf_.get(), kReadBufSize);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return n > 0 ? static_cast<int>(n) : -1;
      }
      if (static_cast<size_t>(r) <= kVirtioNetHdrLen) continue;
      // A packet that contradicts its header is dropped, as a NIC drops a bad frame.
      (void)seg_.Start(DecodeVirtioNetHdr(rbuf_.get()), rbuf_.get() + kVirtioNetHdrLen,
                       static_cast<size_t>(r) - kVirtioNetHdrLen);
    }
    if (n > 0) return static_cast<int>(n);
    if (!WaitReadable()) return -1;
    woke = true;
  }
}

Status LinuxTun::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  if (closed_) return Status::Fail(EBADF, "tun closed");
  // Looked at before each write: merging rewrites the headers of the packets it merges.
  if (!IsDatagramBurst(bufs, offset))
    return vnet_ ? WriteVnet(bufs, offset) : WritePlain(bufs, offset);
  // A burst goes in pieces, and after each piece that is a burst itself the applications it
  // woke get this processor (datagram_burst.h).
  Status result;
  for (size_t at = 0; at < bufs.size(); at += kDatagramPiece) {
    const auto piece = bufs.subspan(at, std::min(kDatagramPiece, bufs.size() - at));
    const bool burst = IsDatagramBurst(piece, offset);
    Status st = vnet_ ? WriteVnet(piece, offset) : WritePlain(piece, offset);
    if (st && !result) result = std::move(st);  // keep the first failure, write the rest
    if (burst) sched_yield();
  }
  return result;
}

Status LinuxTun::WritePlain(std::span<std::span<uint8_t>> bufs, size_t offset) {
  Status result;
  for (std::span<uint8_t> b : bufs) {
    if (b.size() <= offset) continue;
    for (;;) {
      ssize_t r = ::write(fd_, b.data() + offset, b.size() - offset);
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (!result) result = Errno("tun write");  // keep the first failure, write the rest
      break;
    }
  }
  return result;
}

Status LinuxTun::WriteVnet(std::span<std::span<uint8_t>> bufs, size_t offset) {
  // Write is called from several threads at once: each has its own planner.
  thread_local Coalescer coalescer;
  coalescer.Plan(bufs, offset, CoalesceCaps{tcp_ok_.load(), udp_ok_.load()});
  bool tcp_refused = false, udp_refused = false;
  int e = WriteGroups(
      coalescer, bufs, offset,
      [this](std::span<const iovec> iov) {
        for (;;) {
          ssize_t r = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
          if (r >= 0) return 0;
          if (errno != EINTR) return errno;
        }
      },
      &tcp_refused, &udp_refused);
  if (tcp_refused) tcp_ok_ = false;
  if (udp_refused) udp_ok_ = false;
  if (e) return Status::Fail(e, std::string("tun write: ") + std::strerror(e));
  return Status::Ok();
}

std::string LinuxTun::OffloadText() const {
  if (!vnet_) return "none";
  std::string s = "vnet_hdr";
  const std::pair<unsigned, const char*> names[] = {
      {TUN_F_CSUM, "csum"},   {TUN_F_TSO4, "tso4"}, {TUN_F_TSO6, "tso6"},
      {TUN_F_TSO_ECN, "ecn"}, {kTunFUso4, "uso4"},  {kTunFUso6, "uso6"}};
  for (auto [flag, word] : names)
    if (offloads_ & flag) s += std::string(" ") + word;
  return s;
}

void LinuxTun::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // The counter stays non-zero, so every present and later poll on wake_fd_ returns at once.
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace veltrane::wg
