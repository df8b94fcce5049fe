/*
 * Serves control connections over a Unix stream socket that root and one optional group may use.
 * Start checks the directory, binds, sets owner and mode, and only then listens and starts the
 * acceptor thread, which runs Loop. Accept takes a connection, asks the kernel for the caller's
 * credentials and hands an allowed one to a session thread. The destructor sets the stopping flag
 * that the sessions share, wakes the acceptor through an eventfd and joins it before the sessions,
 * so that no session can be added meanwhile.
 */
#include "web/control_socket.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "util/format.h"
#include "web/control_frames.h"
#include "web/control_session.h"

namespace veltrane::web {
namespace {

constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

Error SysError(const std::string& what) { return MakeError("%s: %s", what, std::strerror(errno)); }

// The socket's directory: created 0755 when missing; an existing one must belong to root and
// be writable by nobody else, or anyone could swap the socket for one of their own.
Error PrepareDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir " + dir);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat " + dir);
  if (!S_ISDIR(st.st_mode)) return MakeError("%s is no directory", dir);
  // The mask 022 picks the write bits of group and others: 0755 gives 0 and passes, 0775 gives 020
  // and is refused.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0)
    return MakeError("%s must belong to root and be writable by root only", dir);
  return Error();
}

// Whether a process listens on the socket at addr: a second daemon must not take it over.
bool SomeoneListens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool listens = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listens;
}

}  // namespace

bool ControlCallerAllowed(const ControlCaller& caller, gid_t allowed_group) {
  if (caller.uid == 0) return true;
  if (allowed_group == kNoGroup) return false;
  return caller.gid == allowed_group ||
         std::find(caller.groups.begin(), caller.groups.end(), allowed_group) != caller.groups.end();
}

std::optional<ControlCaller> ControlCallerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  ControlCaller caller{cred.uid, cred.gid, {}};
  // The kernel answers ERANGE with the size it needs; the list is bounded by NGROUPS_MAX.
  std::vector<gid_t> groups(32);
  // Starts with room for 32 groups, 128 bytes. If the process holds 100, the first call fails with
  // ERANGE and sets bytes to 400, and the second fits.
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // The size must grow on each retry, or the loop might not end; the cap of 65536 entries bounds
    // the allocation.
    if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t) || bytes > 65536 * sizeof(gid_t))
      return std::nullopt;
    groups.resize(bytes / sizeof(gid_t));
  }
  caller.groups = std::move(groups);
  return caller;
}

struct ControlSocket::Impl {
  ControlNode& node;
  ControlSocketOptions options;
  gid_t group = kNoGroup;
  int listen_fd = -1;
  bool bound = false;  // the socket file is ours to remove
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;  // guards sessions and active
  struct Session {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  // A list, because each session thread keeps a reference to its element, which must stay put
  // while others are added or erased.
  std::list<Session> sessions;

  Impl(ControlNode& n, ControlSocketOptions o) : node(n), options(std::move(o)) {
    if (options.path.empty()) options.path = std::string(kDefaultControlSocket);
  }

  // The caller holds mu. The join is short, since finished is the last thing a session thread
  // sets, and it must precede the erase: destroying a joinable std::thread ends the program.
  void ReapFinished() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->finished.load()) {
        it->thread.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Accept() {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::optional<ControlCaller> caller = ControlCallerOf(fd);
    if (!caller || !ControlCallerAllowed(*caller, group)) {
      logging::Infof("Control socket: refused a caller with uid %d\n", caller ? static_cast<int>(caller->uid) : -1);
      ::close(fd);  // not a byte for a caller without the right
      return;
    }
    std::lock_guard l(mu);
    ReapFinished();
    // Ended sessions count until they are reaped, hence the reaping first. The refusal is sent
    // with MSG_DONTWAIT so that a client that does not read cannot hold up the acceptor.
    if (sessions.size() >= options.maxConnections) {
      std::string f = EncodeFrame(FrameKind::kError, "too many control connections; try again later");
      (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
    Session& s = sessions.emplace_back();
    // From here the thread owns fd and closes it before it sets finished, so a reaped session
    // holds no descriptor.
    s.thread = std::thread([this, fd, &s] {
      ServeControlConnection(fd, node, options, stopping);
      ::close(fd);
      s.finished.store(true);
    });
  }

  void Loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return;
      if (p[0].revents) Accept();
    }
  }
};

ControlSocket::ControlSocket(ControlNode& node, ControlSocketOptions options)
    : impl_(std::make_unique<Impl>(node, std::move(options))) {}

const std::string& ControlSocket::path() const { return impl_->options.path; }

Error ControlSocket::Start() {
  Impl& m = *impl_;
  const std::string& path = m.options.path;
  sockaddr_un addr{};
  // Strictly shorter than sun_path, so the zeroed addr keeps a terminating NUL after the memcpy.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return MakeError("control socket path too long: %s", path);
  if (!m.options.group.empty()) {
    group g{};
    group* found = nullptr;
    char buf[4096];
    if (::getgrnam_r(m.options.group.c_str(), &g, buf, sizeof buf, &found) != 0 || !found)
      return MakeError("control socket group not found: %s", m.options.group);
    m.group = found->gr_gid;
  }
  // "/run/veltrane/control.sock" gives "/run/veltrane"; "/control.sock" gives "", which becomes
  // "/".
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  if (Error e = PrepareDirectory(dir)) return e;

  m.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m.listen_fd < 0) return SysError("socket");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Must come before the unlink. Returning here leaves bound false, so the destructor does not
  // remove the other process's socket file.
  if (SomeoneListens(addr)) return MakeError("%s is in use by another process", path);
  ::unlink(path.c_str());  // a socket left by a killed predecessor
  if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return SysError("bind " + path);
  m.bound = true;
  // Until listen() nobody can connect, so the mode is right before the first caller arrives.
  if (::chown(path.c_str(), 0, m.group == kNoGroup ? 0 : m.group) != 0 ||
      ::chmod(path.c_str(), m.group == kNoGroup ? 0600 : 0660) != 0)
    return SysError("chmod " + path);
  if (::listen(m.listen_fd, 8) != 0) return SysError("listen " + path);
  m.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (m.wake_fd < 0) return SysError("eventfd");
  m.acceptor = std::thread([&m] { m.Loop(); });
  logging::Infof("Control socket on %s\n", path);
  return Error();
}

ControlSocket::~ControlSocket() {
  Impl& m = *impl_;
  m.stopping.store(true);
  // Not joinable when Start failed or was not called; then only the cleanup below has work to do.
  if (m.acceptor.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(m.wake_fd, &one, sizeof one);
    m.acceptor.join();
  }
  {
    std::lock_guard l(m.mu);
    // Holding mu while joining cannot deadlock, since the session lambda does not take it.
    for (auto& s : m.sessions) s.thread.join();
    m.sessions.clear();
  }
  if (m.listen_fd >= 0) ::close(m.listen_fd);
  if (m.bound) ::unlink(m.options.path.c_str());
  if (m.wake_fd >= 0) ::close(m.wake_fd);
}

}  // namespace veltrane::web
