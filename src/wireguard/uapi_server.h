#pragma once
// The UAPI server: the cross-platform configuration protocol on a UNIX stream socket, as the
// `wg` tool and our configuration client speak it.
//
//   request:  "get=1\n\n"                    answer: the key=value lines, "errno=0\n\n"
//             "set=1\n" key=value lines "\n"  answer: "errno=0\n\n" or "errno=-N\n\n"
//
// A connection may carry any number of requests. A set request is parsed whole before any of it
// is applied, so a bad line or a client that leaves mid-request changes nothing. Lines longer
// than kMaxLine and bodies larger than kMaxBody fail the request with EINVAL without being
// stored. Anything but "get=1" or "set=1" where a request must start is answered with
// errno=-22 and ends the connection.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "wireguard/config.h"
#include "wireguard/status.h"

namespace veltrane::wg {

class Device;

inline constexpr char kUapiSocketDir[] = "/var/run/wireguard";

// What a session reads and changes; For() ties it to a device.
struct UapiHandler {
  std::function<DeviceState()> get;
  std::function<Status(const DeviceConfig&)> set;
  static UapiHandler For(Device& device);
};

// The protocol state of one connection, without the socket: bytes in, answer bytes out.
class UapiSession {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxBody = 4u << 20;  // room for tens of thousands of peers

  explicit UapiSession(UapiHandler handler) : handler_(std::move(handler)) {}
  ~UapiSession();  // wipes what is left of a request
  UapiSession(const UapiSession&) = delete;
  UapiSession& operator=(const UapiSession&) = delete;
  // Consumes bytes from the client and appends what to send back to *out.
  void Feed(std::string_view bytes, std::string* out);
  // True once the connection should close (after a protocol error).
  bool finished() const { return state_ == State::kFinished; }

 private:
  enum class State { kOp, kGetEnd, kSetBody, kFinished };
  void OnLine(std::string_view line, bool too_long, std::string* out);
  void Answer(int errno_code, std::string* out);

  UapiHandler handler_;
  State state_ = State::kOp;
  std::string line_;
  bool line_too_long_ = false;
  std::string body_;
  int set_error_ = 0;  // first failure within the current set request
};

// The listening socket "<dir>/<name>.sock" (mode 0600), or one inherited. Accept fails once the
// socket file is removed, which is how an operator stops the device.
class UapiListener {
 public:
  // Creates the directory (mode 0755) when missing. Whoever can write to the directory can
  // put their own socket in our place, so it must be a directory owned by root (or by this
  // process's user) that neither group nor others may write (EPERM otherwise). Refuses a name
  // that would leave the directory, and a socket that another process still serves
  // (EADDRINUSE). A stale file is replaced.
  static Status Open(const std::string& name, const std::string& dir,
                     std::unique_ptr<UapiListener>* out);
  // Takes an open UNIX stream socket (bound, maybe listening already). No file is watched.
  static Status Adopt(int fd, std::unique_ptr<UapiListener>* out);
  ~UapiListener();

  // Starts watching the socket file; an adopted socket also starts listening here. A socket
  // from Open listens from the moment its file appears.
  Status Listen();
  // Blocks for the next connection. Fails when closed, when the file is removed, or on a
  // socket error. Called by one thread.
  Status Accept(int* conn_fd);
  // Makes Accept fail and removes the socket file if it is still ours. Idempotent; thread-safe.
  void Close();
  const std::string& path() const { return path_; }

 private:
  UapiListener(int fd, int wake_fd, std::string dir, std::string path);

  const int fd_;
  const int wake_fd_;
  const std::string dir_, path_;  // empty for an adopted socket
  int inotify_fd_ = -1;
  std::pair<dev_t, ino_t> file_id_{};  // the socket file we created
  std::atomic<bool> closed_{false};
};

// Accepts connections one after the other and serves each on a thread of its own.
class UapiServer {
 public:
  static constexpr size_t kMaxConnections = 64;  // beyond it new clients are turned away

  UapiServer(UapiListener& listener, UapiHandler handler)
      : listener_(listener), handler_(std::move(handler)) {}
  ~UapiServer() { Close(); }

  // Starts the accept thread; on_accept_error gets the failure that ends it (once).
  void Start(std::function<void(const Status&)> on_accept_error);
  // Closes the listener, ends every connection and joins all threads. Idempotent.
  void Close();

 private:
  struct Conn {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop(std::function<void(const Status&)> on_error);
  void Serve(Conn* conn);
  void Reap(bool all);

  UapiListener& listener_;
  const UapiHandler handler_;
  std::thread accept_thread_;
  std::mutex mu_;  // guards conns_ and closing_
  std::list<Conn> conns_;
  bool closing_ = false;
};

}  // namespace veltrane::wg
