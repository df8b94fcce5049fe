#pragma once
// A real slapd for the broker tests, run as a child on loopback with a configuration, a
// certificate authority and users made for the test run, and always stopped with its files
// removed. It listens on 127.0.0.1 and 127.0.0.2 at one random port; its certificate names
// "localhost" and 127.0.0.1 only.
//
// Three databases, each with the read-only account "cn=reader,<suffix>" (password "reader-pw"):
//   dc=example,dc=test  binds need TLS; ou=people: alice, bob, "we(i)rd*", twin; ou=staff: twin
//   dc=small,dc=test    5 users u1..u5, size limit 2, paged results allowed past it
//   dc=nopage,dc=test   5 users u1..u5, size limit 2, paged results refused
// Each user's password is "<uid>-pw"; every entry has a modifyTimestamp set by slapadd.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

class TestDirectory {
 public:
  TestDirectory();
  ~TestDirectory();
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  std::uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  const std::string& caFile() const { return caFile_; }
  const std::string& dir() const { return dir_; }

 private:
  bool start();
  void stop();

  std::string dir_;
  std::string caFile_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Waits up to `seconds` until at least n connections were accepted.
  bool waitForConnections(int n, int seconds) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // owned by the accept thread until it ends
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t unusedPort();

}  // namespace veltrane::testing
