#pragma once
// Where a TUN's interface lives, and a way to hear about it there. An interface can be moved to
// another network namespace (`ip link set <dev> netns <ns>`, as container set-ups do) while its
// TUN descriptor stays open in the process; a netlink listener of the old namespace then only
// hears it leave. A LinkWatch is opened in the namespace that holds the interface now (the
// kernel tells through TUNGETDEVNETNS): a link-change listener and a socket for interface
// ioctls, both created there by a short-lived thread that enters the namespace and ends. No
// long-lived thread ever changes namespace, so the device's UDP sockets, opened by those
// threads, stay in the namespace where the device was started.
#include <sys/types.h>

#include <string>

#include "wireguard/status.h"

namespace veltrane::wg {

class LinkWatch {
 public:
  LinkWatch() = default;
  ~LinkWatch();
  LinkWatch(LinkWatch&& other) noexcept;
  LinkWatch& operator=(LinkWatch&& other) noexcept;
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Opens a watch in the namespace that holds the interface of tun_fd. A kernel without
  // TUNGETDEVNETNS gets a watch in the caller's namespace. Fails when the interface is gone.
  static Status Open(int tun_fd, LinkWatch* out);
  // Whether the interface of tun_fd is still in this watch's namespace (true when that cannot
  // be told: no TUNGETDEVNETNS).
  bool Holds(int tun_fd) const;

  // The RTMGRP_LINK listener (non-blocking).
  int netlink_fd() const { return nl_; }
  int ifindex() const { return ifindex_; }
  // The interface's administrative state as its namespace reports it now.
  bool ReadIsUp(int tun_fd, bool* up) const;

 private:
  void Reset();
  int nl_ = -1;     // link-change listener in the namespace
  int query_ = -1;  // datagram socket of the namespace, for SIOCGIF* ioctls
  int ifindex_ = 0;
  dev_t ns_dev_ = 0;  // the namespace's identity; both zero when unknown
  ino_t ns_ino_ = 0;
};

}  // namespace veltrane::wg
