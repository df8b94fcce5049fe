// The controller tests dial names that must not resolve ("*.invalid") and ask the resolver for
// names in FQDN requests. Run the whole binary in a network namespace of its own, with only the
// loopback link up, so that no lookup or connection can leave the machine: a query for the
// configured name server fails at once there instead of going out.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

class LoopbackOnlyNetns : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp()) << std::strerror(errno);
  }
};

const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyNetns);

}  // namespace
