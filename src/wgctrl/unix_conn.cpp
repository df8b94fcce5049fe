#include "wgctrl/unix_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <algorithm>


namespace veltrane::wgctrl {
namespace {

Error SysError(const char* what, int e) { return MakeError("%s: %s", what, std::strerror(e)); }

// The configuration socket takes private keys: only a root process (or our own user) may be
// the one that receives them. The file's owner is checked too, as wg does.
Error CheckServedByRoot(int fd, const std::string& path) {
  const uid_t self = ::geteuid();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != self)
    return MakeError("connect %s: socket owned by uid %d, not by root", path, st.st_uid);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
    return SysError("peer credentials", errno);
  if (cred.uid != 0 && cred.uid != self)
    return MakeError("connect %s: socket served by uid %d, not by root", path, cred.uid);
  return Error();
}

}  // namespace

UnixConn::~UnixConn() {
  if (fd_ >= 0) ::close(fd_);
}

Error UnixConn::Wait(short events, Clock::time_point deadline, const char* what) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return MakeError("%s: deadline exceeded", what);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(what, errno);
    }
    if (n > 0) return Error();
  }
}

Error UnixConn::Connect(const std::string& path, Clock::time_point deadline, bool* not_found) {
  if (not_found) *not_found = false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return MakeError("socket path %q is too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());

  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return SysError("socket", errno);
  while (true) {
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return CheckServedByRoot(fd_, path);
    int e = errno;
    if (e == EINTR) continue;
    if (e == ENOENT || e == ECONNREFUSED) {
      if (not_found) *not_found = true;
      return MakeError("connect %s: %s", path, std::strerror(e));
    }
    if (e != EAGAIN) return MakeError("connect %s: %s", path, std::strerror(e));
    // A full listen backlog: try again shortly, until the deadline.
    if (Clock::now() >= deadline) return MakeError("connect %s: deadline exceeded", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Error UnixConn::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return SysError("write request", errno);
    if (Error err = Wait(POLLOUT, deadline, "write request")) return err;
  }
  return Error();
}

Error UnixConn::ReadMessage(std::string* buf, std::size_t max_bytes, Clock::time_point deadline,
                            std::size_t* len) {
  // Same rule as uapi::FindMessageEnd, scanning each byte once.
  std::size_t search_from = 0;
  while (true) {
    if (!buf->empty() && buf->front() == '\n') {
      *len = 1;
      return Error();
    }
    std::size_t pos = buf->find("\n\n", search_from);
    if (pos != std::string::npos) {
      *len = pos + 2;
      return Error();
    }
    search_from = buf->empty() ? 0 : buf->size() - 1;
    if (buf->size() > max_bytes) return MakeError("read reply: more than %d bytes", max_bytes);
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf->append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return MakeError("read reply: connection closed before the reply ended");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SysError("read reply", errno);
    if (Error err = Wait(POLLIN, deadline, "read reply")) return err;
  }
}

}  // namespace veltrane::wgctrl
