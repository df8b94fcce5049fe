#pragma once
// FakeDevice: a configuration socket served by a test thread, answering every request with a
// fixed reply, or closing at once, or never answering. It records the requests it read.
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
  enum class Mode { kReply, kHang, kCloseEarly, kFlood };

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
      HandleConnection(c);
      ::close(c);
    }
  }

  void HandleConnection(int c) {
    if (mode_ == Mode::kCloseEarly) return;
    std::string buf;
    char chunk[4096];
    while (buf.find("\n\n") == std::string::npos && WaitReadable(c)) {
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return;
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
  }

  std::string path_;
  Mode mode_;
  std::string reply_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace veltrane::wgctrl::testing
