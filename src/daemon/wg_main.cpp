// main_wireguard: the daemon's embedded WireGuard device, from TUN creation to shutdown.
#include "daemon/wg_main.h"

#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "health/warning_codes.h"
#include "util/interrupts.h"
#include "wireguard/bind_linux.h"
#include "wireguard/device.h"
#include "wireguard/device_logger.h"
#include "wireguard/tun_linux.h"
#include "wireguard/uapi_server.h"

namespace veltrane::daemon {
namespace {

constexpr char kVersionLabel[] = "2.3.1";

// Why the device stops; the first reason written wins.
enum Stop : int { kNone = 0, kInterrupt, kAcceptError, kDeviceClosed };

// SIGINT reaches the waiting task through the process's one signal subscription, as a write to
// an eventfd. Once the controller loop runs it takes the signals over (the daemon then ends
// through the loop, which ends the peers while the device still serves them).
class InterruptSubscription {
 public:
  explicit InterruptSubscription(int fd) : fd_(fd) {
    interrupts::Route({.fd = fd, .takesInterrupt = true, .takesTerminate = false, .once = false});
  }
  ~InterruptSubscription() { interrupts::Unroute(fd_); }

 private:
  const int fd_;
};

// The daemon may end while the device still runs (its tasks are abandoned, not unwound); the
// socket file should not outlive the process, so exit handlers (exit and quick_exit) close the
// live listener.
std::mutex g_listener_mu;
wg::UapiListener* g_listener = nullptr;  // guarded by g_listener_mu

void CloseListenerAtExit() {
  std::lock_guard lock(g_listener_mu);
  if (g_listener) g_listener->Close();
}

class ListenerAtExit {
 public:
  explicit ListenerAtExit(wg::UapiListener* l) {
    static std::once_flag once;
    std::call_once(once, [] {
      std::atexit(CloseListenerAtExit);
      std::at_quick_exit(CloseListenerAtExit);
    });
    std::lock_guard lock(g_listener_mu);
    g_listener = l;
  }
  ~ListenerAtExit() {
    std::lock_guard lock(g_listener_mu);
    g_listener = nullptr;
  }
};

[[noreturn]] void ExitFailure() {
  std::fflush(nullptr);
  std::_Exit(1);  // other tasks are mid-flight; run no static destructors under them
}

}  // namespace

int WireGuardLogLevel(const char* env_word, const std::string& config_word) {
  std::string_view env = env_word ? env_word : "";
  if (env == "debug" || env == "verbose") return wg::kDeviceLogDebug;
  if (env == "error") return wg::kDeviceLogError;
  if (env == "silent") return wg::kDeviceLogSilent;
  if (config_word == "debug") return wg::kDeviceLogDebug;
  if (config_word == "silent") return wg::kDeviceLogSilent;
  return wg::kDeviceLogError;
}

bool ParseInheritedFd(const char* text, int* fd) {
  std::string_view s = text ? text : "";
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > INT32_MAX) return false;
  *fd = static_cast<int>(v);
  return true;
}

void ReportRefusedTunOffloads(bool vnetHdr, unsigned offloads, health::WarningSink& warnings) {
  constexpr unsigned kTso = TUN_F_TSO4 | TUN_F_TSO6;
  constexpr unsigned kUso = 0x20 | 0x40;  // TUN_F_USO4 | TUN_F_USO6 (Linux 6.2)
  const auto refused = [&](std::string_view subject, std::string text) {
    warnings.Raise({std::string(health::kOffloadRefused), std::string(subject), health::Severity::kInfo,
                    std::move(text), false, std::chrono::milliseconds(0)});
  };
  if (!vnetHdr) {
    refused("tun-vnet-hdr", "the kernel refused the TUN virtio header: one packet per read and write, no offloads");
    return;
  }
  if ((offloads & kTso) != kTso) {
    refused("tun-tso", "the kernel refused TCP segmentation offload on the TUN: TCP goes one packet at a time");
    return;
  }
  if ((offloads & kUso) != kUso) {
    refused("tun-uso", "the kernel refused UDP segmentation offload on the TUN (Linux 6.2 or later has it)");
  }
}

void main_wireguard(const std::string& interfaceName, wg::TraceHook* trace, wg::TraceHook* capture,
                    const std::function<void(const std::string&)>& offloads, const std::function<void()>& ready,
                    health::WarningSink& warnings) {
  std::string name = interfaceName;
  const int level = WireGuardLogLevel(std::getenv("LOG_LEVEL"), core::Config.Wireguard.LogLevel);

  std::unique_ptr<wg::LinuxTun> tun;
  wg::Status tun_st;
  if (const char* env = std::getenv("WG_TUN_FD")) {
    int fd = -1;
    tun_st = ParseInheritedFd(env, &fd)
                 ? wg::LinuxTun::Adopt(fd, core::TunnelMtu(), &tun)
                 : wg::Status::Fail(EINVAL, "WG_TUN_FD is not a descriptor number: \"" +
                                                std::string(env) + "\"");
  } else {
    tun_st = wg::LinuxTun::Create(name, core::TunnelMtu(), &tun);
  }
  if (tun_st.ok()) name = tun->Name();

  wg::DeviceLogger logger(level, "(" + name + ") ");
  logger.Debug(std::string("Starting veltrane wireguard version ") + kVersionLabel);
  if (!tun_st.ok()) {
    logger.Error("Failed to create TUN device: " + tun_st.message);
    ExitFailure();
  }
  logger.Debug("TUN offloads: " + tun->OffloadText());
  if (offloads) offloads(tun->OffloadText());
  ReportRefusedTunOffloads(tun->vnet_hdr(), tun->offloads(), warnings);

  std::unique_ptr<wg::UapiListener> listener;
  wg::Status uapi_st;
  if (const char* env = std::getenv("WG_UAPI_FD")) {
    int fd = -1;
    uapi_st = ParseInheritedFd(env, &fd)
                  ? wg::UapiListener::Adopt(fd, &listener)
                  : wg::Status::Fail(EINVAL, "WG_UAPI_FD is not a descriptor number: \"" +
                                                 std::string(env) + "\"");
  } else {
    uapi_st = wg::UapiListener::Open(name, wg::kUapiSocketDir, &listener);
  }
  if (!uapi_st.ok()) {
    logger.Error("UAPI listen error: " + uapi_st.message);
    ExitFailure();
  }
  ListenerAtExit remove_at_exit(listener.get());

  wg::LinuxTun* link = tun.get();
  wg::DeviceOptions options;
  options.log = logger.Sink();
  options.trace = trace;
  options.capture = capture;
  auto device = std::make_unique<wg::Device>(std::move(tun), std::make_unique<wg::LinuxBind>(),
                                             std::move(options));
  // The device follows the interface: its sockets open only while the interface is up.
  link->SetStateCallback([dev = device.get()](bool up) { dev->SetUp(up); });
  device->SetUp(link->IsUp());
  logger.Debug("Device started");

  if (wg::Status st = listener->Listen()) {
    logger.Error("Failed to listen on uapi socket: " + st.message);
    listener->Close();
    ExitFailure();
  }

  int wake = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<int> reason{kNone};
  auto stop = [&](Stop why) {
    int none = kNone;
    reason.compare_exchange_strong(none, why);
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  };
  wg::UapiServer server(*listener, wg::UapiHandler::For(*device));
  server.Start([&](const wg::Status& st) {
    logger.Debug("UAPI accept ended: " + st.message);
    stop(kAcceptError);
  });
  logger.Debug("UAPI listener started");
  if (ready) ready();

  {
    InterruptSubscription interrupt(wake);
    std::thread waiter([&] {
      device->Wait();
      stop(kDeviceClosed);
    });
    for (;;) {
      pollfd p{wake, POLLIN, 0};
      if (::poll(&p, 1, -1) > 0) break;
    }
    if (reason.load() == kNone) reason = kInterrupt;  // only the handler wakes without a reason

    logger.Debug("Closing down");
    link->SetStateCallback(nullptr);
    server.Close();
    device->Close();
    waiter.join();
  }
  ::close(wake);
  logger.Debug("Shutting down");
}

}  // namespace veltrane::daemon
