#include "wireguard/uapi_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "wireguard/device.h"
#include "wireguard/keys.h"
#include "wireguard/uapi.h"

namespace veltrane::wg {
namespace {

Status Errno(const std::string& what) {
  int e = errno;
  return Status::Fail(e, what + ": " + std::strerror(e));
}

bool FillAddr(const std::string& path, sockaddr_un* sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  if (path.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when some process accepts connections on path.
bool SomeoneListens(const std::string& path) {
  sockaddr_un sa;
  if (!FillAddr(path, &sa)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::string OctalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates the socket directory when missing and checks that only its owner can change it.
Status PrepareSocketDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return Status::Fail(ec.value(), "create " + p.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // mkdir applies the umask; the mode is meant exactly.
    if (::chmod(dir.c_str(), 0755) < 0) return Errno("chmod " + dir);
  } else if (errno != EEXIST) {
    return Errno("create " + dir);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) < 0) return Errno("stat " + dir);
  if (!S_ISDIR(st.st_mode))
    return Status::Fail(ENOTDIR, "socket directory " + dir + " is not a directory");
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return Status::Fail(EPERM, "socket directory " + dir + " is owned by uid " +
                                   std::to_string(st.st_uid) + ", not by root");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Fail(EPERM, "socket directory " + dir +
                                   " is writable by group or others (mode " + OctalMode(st.st_mode) +
                                   ")");
  return Status::Ok();
}

}  // namespace

UapiHandler UapiHandler::For(Device& device) {
  return {[&device] { return device.State(); },
          [&device](const DeviceConfig& c) { return device.Apply(c); }};
}

// ---- session ----

void UapiSession::Feed(std::string_view bytes, std::string* out) {
  while (!bytes.empty() && state_ != State::kFinished) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    // Past the limit the rest of the line is dropped, never stored.
    if (!line_too_long_) {
      if (line_.size() + part.size() > kMaxLine) {
        line_too_long_ = true;
        SecureClear(line_);
      } else {
        SecureAppend(line_, part);
      }
    }
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    OnLine(line_, line_too_long_, out);
    SecureClear(line_);
    line_too_long_ = false;
  }
}

void UapiSession::Answer(int errno_code, std::string* out) {
  out->append("errno=").append(std::to_string(errno_code ? -errno_code : 0)).append("\n\n");
}

void UapiSession::OnLine(std::string_view line, bool too_long, std::string* out) {
  switch (state_) {
    case State::kOp:
      if (!too_long && line == "get=1") {
        state_ = State::kGetEnd;
      } else if (!too_long && line == "set=1") {
        state_ = State::kSetBody;
        body_.clear();
        set_error_ = 0;
      } else {
        Answer(EINVAL, out);
        state_ = State::kFinished;
      }
      return;
    case State::kGetEnd:
      if (too_long || !line.empty()) {
        Answer(EINVAL, out);
        state_ = State::kFinished;
        return;
      }
      {
        DeviceState state = handler_.get();
        std::string reply = FormatUapiGet(state);
        WipeSecrets(state);
        SecureAppend(*out, reply);
        SecureClear(reply);
      }
      Answer(0, out);
      state_ = State::kOp;
      return;
    case State::kSetBody:
      if (!too_long && line.empty()) {
        if (!set_error_) {
          DeviceConfig change;
          Status st = ParseUapiSet(body_, &change);
          if (st.ok()) st = handler_.set(change);
          WipeSecrets(change);
          set_error_ = st.code;
        }
        Answer(set_error_, out);
        SecureClear(body_);
        body_.shrink_to_fit();
        state_ = State::kOp;
        return;
      }
      if (set_error_) return;  // skip to the end of the failed request
      if (too_long || body_.size() + line.size() + 1 > kMaxBody) {
        set_error_ = EINVAL;
        return;
      }
      SecureAppend(body_, line);
      SecureAppend(body_, "\n");
      return;
    case State::kFinished:
      return;
  }
}

UapiSession::~UapiSession() {
  SecureClear(line_);
  SecureClear(body_);
}

// ---- listener ----

UapiListener::UapiListener(int fd, int wake_fd, std::string dir, std::string path)
    : fd_(fd), wake_fd_(wake_fd), dir_(std::move(dir)), path_(std::move(path)) {}

UapiListener::~UapiListener() {
  Close();
  ::close(fd_);
  ::close(wake_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

Status UapiListener::Open(const std::string& name, const std::string& dir,
                          std::unique_ptr<UapiListener>* out) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Status::Fail(EINVAL, "invalid interface name \"" + name + "\"");
  if (Status st = PrepareSocketDir(dir)) return st;
  const std::string path = dir + "/" + name + ".sock";
  // Bound under a temporary name, made owner-only, then moved into place: the socket is never
  // reachable with looser permissions.
  const std::string tmp = dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
  sockaddr_un sa, tmp_sa;
  if (!FillAddr(path, &sa) || !FillAddr(tmp, &tmp_sa))
    return Status::Fail(ENAMETOOLONG, "socket path too long: " + path);
  if (SomeoneListens(path)) return Status::Fail(EADDRINUSE, "device already running: " + path);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("uapi socket");
  ::unlink(tmp.c_str());
  // The socket file is created owner-only from the start. The umask is the process's, so it
  // is changed for the bind alone.
  const mode_t saved_umask = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&tmp_sa), sizeof tmp_sa) == 0;
  const int bind_errno = errno;
  ::umask(saved_umask);
  errno = bind_errno;
  // Listening before the file is in place: a client that finds the file can connect at once,
  // and waits in the backlog until the device serves it (refused otherwise).
  if (!bound || ::chmod(tmp.c_str(), 0600) < 0 || ::listen(fd, 128) < 0 ||
      ::rename(tmp.c_str(), path.c_str()) < 0) {
    Status st = Errno("bind " + path);
    ::unlink(tmp.c_str());
    ::close(fd);
    return st;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Status st = Errno("eventfd");
    ::unlink(path.c_str());
    ::close(fd);
    return st;
  }
  out->reset(new UapiListener(fd, wake, dir, path));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) (*out)->file_id_ = {st.st_dev, st.st_ino};
  return Status::Ok();
}

Status UapiListener::Adopt(int fd, std::unique_ptr<UapiListener>* out) {
  int type = 0;
  socklen_t len = sizeof type;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0)
    return Errno("uapi descriptor " + std::to_string(fd));
  if (type != SOCK_STREAM) return Status::Fail(ENOTSOCK, "uapi descriptor is not a stream socket");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Errno("uapi non-blocking");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Errno("eventfd");
  out->reset(new UapiListener(fd, wake, "", ""));
  return Status::Ok();
}

Status UapiListener::Listen() {
  if (::listen(fd_, 128) < 0) return Errno("listen");
  if (path_.empty() || inotify_fd_ >= 0) return Status::Ok();
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) return Errno("inotify");
  if (::inotify_add_watch(inotify_fd_, dir_.c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return Errno("watch " + dir_);
  return Status::Ok();
}

Status UapiListener::Accept(int* conn_fd) {
  const std::string file = path_.substr(dir_.size() + (dir_.empty() ? 0 : 1));
  for (;;) {
    if (closed_) return Status::Fail(ECANCELED, "listener closed");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      *conn_fd = c;
      return Status::Ok();
    }
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return Errno("accept");
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    if (::poll(fds, inotify_fd_ >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return Errno("poll");
    if (fds[1].revents) return Status::Fail(ECANCELED, "listener closed");
    if (inotify_fd_ >= 0 && fds[2].revents) {
      alignas(inotify_event) char buf[4096];
      ssize_t n;
      while ((n = ::read(inotify_fd_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          bool ours = ev->len && std::string_view(ev->name) == file;
          if (ours || (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
            return Status::Fail(ENOENT, "socket file " + path_ + " removed");
        }
      }
    }
  }
}

void UapiListener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (path_.empty()) return;
  // Remove the file only while it is still the one we bound.
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == file_id_)
    ::unlink(path_.c_str());
}

// ---- server ----

void UapiServer::Start(std::function<void(const Status&)> on_accept_error) {
  accept_thread_ = std::thread(&UapiServer::AcceptLoop, this, std::move(on_accept_error));
}

void UapiServer::AcceptLoop(std::function<void(const Status&)> on_error) {
  for (;;) {
    int fd = -1;
    Status st = listener_.Accept(&fd);
    if (st) {
      if (on_error) on_error(st);
      return;
    }
    std::lock_guard lock(mu_);
    Reap(false);
    if (closing_ || conns_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::thread(&UapiServer::Serve, this, &c);
  }
}

void UapiServer::Serve(Conn* conn) {
  UapiSession session(handler_);
  // Requests and replies carry keys: both buffers are wiped after use.
  std::string out;
  char buf[4096];
  while (!session.finished()) {
    ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client left (a request cut short is dropped unapplied)
    session.Feed(std::string_view(buf, static_cast<size_t>(n)), &out);
    SecureZero(buf, sizeof buf);
    bool sent = out.empty() || WriteAll(conn->fd, out);
    SecureClear(out);
    if (!sent) break;
  }
  SecureZero(buf, sizeof buf);
  conn->done = true;
}

// Joins finished connections (all of them when `all`, after waking them). Holds mu_.
void UapiServer::Reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all) ::shutdown(it->fd, SHUT_RDWR);
    if (all || it->done) {
      it->thread.join();
      ::close(it->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void UapiServer::Close() {
  listener_.Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::lock_guard lock(mu_);
  closing_ = true;
  Reap(true);
}

}  // namespace veltrane::wg
