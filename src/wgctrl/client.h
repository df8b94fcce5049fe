#pragma once
// Client: the WireGuard configuration client. It reaches every device that serves the
// cross-platform configuration protocol on "<dir>/<name>.sock" (by default /var/run/wireguard):
// wireguard-go, our own embedded device, or any other userspace implementation.
//
// Each operation sends one request and reads one reply, all under one deadline
// (Options::timeout), so a device that hangs costs its caller at most that long. A device
// serves any number of requests on one connection: after a clean reply the connection is kept
// for the next operation on that device, so configuring many peers one by one costs one
// request each, not a connection (and a serving thread in the device) each. An operation that
// finds the kept connection closed by the device (restarted, gone) opens a fresh one.
//
// Thread safety: every method may be called from any thread at the same time, Close included;
// callers never wait for each other (one that finds the kept connection in use opens its own);
// operations that start after Close fail with "wgctrl: client closed".
//
//   auto [client, err] = Client::Open();
//   auto [dev, err2] = client->Device("veltrane0");
//   Config cfg; cfg.listen_port = 51820; client->ConfigureDevice("veltrane0", cfg);
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "wgctrl/types.h"

namespace veltrane::wgctrl {

inline constexpr char kDefaultSocketDir[] = "/var/run/wireguard";

class UnixConn;

class Client {
 public:
  struct Options {
    std::string socket_dir = kDefaultSocketDir;
    std::chrono::milliseconds timeout{5000};  // per operation and per device
    std::size_t max_reply_bytes = 64u << 20;  // a reply larger than this is refused
  };

  // Fails when the socket directory cannot be read (a missing directory is not an error: it
  // only means that no device runs yet).
  static std::pair<std::unique_ptr<Client>, Error> Open(Options opts);
  static std::pair<std::unique_ptr<Client>, Error> Open() { return Open(Options{}); }

  // Every device with a "*.sock" in the directory, sorted by name. Sockets that nobody serves
  // any more (file gone, connection refused) are skipped; any other failure is an error.
  std::pair<std::vector<wgctrl::Device>, Error> Devices();
  // One device by name; a name that no socket serves is an error.
  std::pair<wgctrl::Device, Error> Device(std::string_view name);
  // Applies cfg to the device in one set request.
  Error ConfigureDevice(std::string_view name, const Config& cfg);
  void Close();
  ~Client();

 private:
  explicit Client(Options opts);
  // Sends one request and returns the reply message. not_found: no socket serves the name.
  Error Exchange(std::string_view name, const std::string& request, std::string* reply,
                 bool* not_found);
  std::pair<wgctrl::Device, Error> Get(std::string_view name, bool* not_found);
  // The kept connection to the device, taken out for one operation; null when there is none.
  std::unique_ptr<UnixConn> TakeKept(std::string_view name);
  void Keep(std::string_view name, std::unique_ptr<UnixConn> conn);

  const Options opts_;
  std::atomic<bool> closed_{false};
  std::mutex kept_mu_;  // guards kept_
  std::map<std::string, std::unique_ptr<UnixConn>, std::less<>> kept_;  // idle, by device
};

// A device name is an interface name: 1 to 15 characters, no '/', not "." or "..", nothing
// below a blank. Anything else is refused before it becomes part of a socket path.
Error CheckDeviceName(std::string_view name);

}  // namespace veltrane::wgctrl
