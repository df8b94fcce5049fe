#pragma once
// FakeDevice: a configuration socket served by a test thread, answering every request with a
// fixed reply, or closing at once, or never answering. It records the requests it read and
// counts the connections. kReply closes each connection after one reply, as a device that
// serves one request per connection; kServeMany answers requests until the client leaves.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::wgctrl::testing {

class FakeDevice {
 public:
  enum class Mode { kReply, kServeMany, kHang, kCloseEarly, kFlood };

  FakeDevice(const std::string& path, Mode mode, std::string reply = "")
      : path_(path), mode_(mode), reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("fake device: cannot listen on " + path);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDevice() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      do {
      } while (HandleConnection(c) && mode_ == Mode::kServeMany);
      ::close(c);
    }
  }

  // One request and its answer; false when the client left or the test ends.
  bool HandleConnection(int c) {
    if (mode_ == Mode::kCloseEarly) return false;
    std::string buf;
    char chunk[4096];
    while (buf.find("\n\n") == std::string::npos) {
      if (!WaitReadable(c)) return false;
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, n);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(buf);
    }
    if (mode_ == Mode::kHang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (mode_ == Mode::kFlood) {
      std::string line = "listen_port=1\n";
      while (!stop_ && ::send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
      }
    } else {
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    return true;
  }

  std::string path_;
  Mode mode_;
  std::string reply_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace veltrane::wgctrl::testing
