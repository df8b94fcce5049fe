// The configuration client hands private keys to whatever serves the socket: it must refuse a
// socket that is not root's, by its file and by the process behind it.
#include "wgctrl/unix_conn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace veltrane::wgctrl {
namespace {

constexpr uid_t kNobody = 65534;

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

struct OwnerCase {
  const char* what;
  uid_t file_owner;
  uid_t server;
  const char* error;  // "" when the connection must succeed
};

TEST(UnixConnOwner, OnlyARootSocketIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string dir = "/tmp/vt_unixconn_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const OwnerCase cases[] = {
      {"root's", 0, 0, ""},
      {"file of another user", kNobody, 0, "socket owned by uid 65534, not by root"},
      {"served by another user", 0, kNobody, "socket served by uid 65534, not by root"},
  };
  for (const OwnerCase& c : cases) {
    const std::string path = dir + "/wg" + std::to_string(&c - cases) + ".sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The credentials a client sees are those of whoever called listen().
      int fd = Listen(path);
      if (fd < 0 || ::chown(path.c_str(), c.file_owner, 0) != 0) ::_exit(1);
      if (c.server != 0 && ::setresuid(c.server, c.server, c.server) != 0) ::_exit(1);
      if (::listen(fd, 4) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1) << c.what;
    ::close(ready[0]);
    UnixConn conn;
    Error err = conn.Connect(path, UnixConn::Clock::now() + std::chrono::seconds(2));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << c.what << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::wgctrl
