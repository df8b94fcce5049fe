// A plaintext TUN <-> UDP forwarder: the floor any userspace tunnel on this machine is compared
// with. One packet per system call in each direction, no crypto, no batching.
// Usage: plain_forwarder <tun-name> <local-udp-port> <peer-ipv4> <peer-udp-port>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int OpenTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// TUN -> UDP: each packet read from the interface goes to the peer as one datagram.
void TunToUdp(int tun, int udp, const sockaddr_in& peer) {
  static char buf[65536];
  for (;;) {
    ssize_t n = ::read(tun, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("tun read");
      std::exit(1);
    }
    (void)::sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer),
                   sizeof peer);
  }
}

// UDP -> TUN: each datagram received is written to the interface as one packet.
void UdpToTun(int udp, int tun) {
  static char buf[65536];
  for (;;) {
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("udp recv");
      std::exit(1);
    }
    (void)!::write(tun, buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <tun-name> <local-port> <peer-ipv4> <peer-port>\n", argv[0]);
    return 2;
  }
  int tun = OpenTun(argv[1]);
  if (tun < 0) {
    std::perror("tun");
    return 1;
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    std::perror("udp");
    return 1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[4])));
  if (::inet_pton(AF_INET, argv[3], &peer.sin_addr) != 1) {
    std::fprintf(stderr, "bad peer address %s\n", argv[3]);
    return 2;
  }
  std::thread up(TunToUdp, tun, udp, peer);
  UdpToTun(udp, tun);
  up.join();
}
