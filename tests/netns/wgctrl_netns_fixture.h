#pragma once
// A throw-away network namespace with wireguard-go devices in it. Names carry the test's PID
// and a counter; the destructor kills the devices it started, removes their socket files and
// deletes the namespace, whatever the test did.
#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrane::wgctrl::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;  // standard output
};

// Runs argv (no shell) and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv);

class WgGoNamespace {
 public:
  WgGoNamespace();
  ~WgGoNamespace();
  WgGoNamespace(const WgGoNamespace&) = delete;
  WgGoNamespace& operator=(const WgGoNamespace&) = delete;

  const std::string& name() const { return ns_; }
  bool ok() const { return ok_; }
  // Starts wireguard-go on a new interface in the namespace and waits for its socket. Returns
  // the interface name, or "" on failure. up: also set the interface (and lo) up.
  std::string StartDevice(bool up = false);

 private:
  struct Dev {
    std::string name;
    pid_t pid;
  };
  std::string ns_;
  bool ok_ = false;
  std::vector<Dev> devs_;
};

}  // namespace veltrane::wgctrl::testing
