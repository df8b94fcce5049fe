#include "wgctrl/client.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "wgctrl/uapi.h"
#include "wgctrl/unix_conn.h"

namespace veltrane::wgctrl {
namespace {

constexpr std::size_t kMaxNameLength = 15;  // IFNAMSIZ - 1
constexpr char kSocketSuffix[] = ".sock";

Error CheckConfig(const Config& cfg) {
  for (const PeerConfig& p : cfg.peers) {
    if (p.persistent_keepalive &&
        (p.persistent_keepalive->count() < 0 || p.persistent_keepalive->count() > 65535)) {
      return MakeError("persistent keepalive %v out of range 0s to 65535s", *p.persistent_keepalive);
    }
    for (const IpPrefix& ip : p.allowed_ips) {
      if (ip.bits < 0 || ip.bits > ip.addr.max_bits()) {
        return MakeError("allowed IP %s has a bad prefix length", ip.text());
      }
    }
  }
  return Error();
}

}  // namespace

Error CheckDeviceName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxNameLength && name != "." && name != "..";
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) ok = false;
  }
  return ok ? Error() : MakeError("invalid device name %q", std::string(name));
}

std::pair<std::unique_ptr<Client>, Error> Client::Open(Options opts) {
  std::error_code ec;
  auto status = std::filesystem::status(opts.socket_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return {nullptr, MakeError("wgctrl: open %s: %s", opts.socket_dir, ec.message())};
  }
  if (!ec && !std::filesystem::is_directory(status)) {
    return {nullptr, MakeError("wgctrl: %s is not a directory", opts.socket_dir)};
  }
  return {std::unique_ptr<Client>(new Client(std::move(opts))), Error()};
}

Client::Client(Options opts) : opts_(std::move(opts)) {}
Client::~Client() = default;

void Client::Close() {
  closed_.store(true);
  std::lock_guard lk(kept_mu_);
  kept_.clear();
}

std::unique_ptr<UnixConn> Client::TakeKept(std::string_view name) {
  std::lock_guard lk(kept_mu_);
  auto it = kept_.find(name);
  if (it == kept_.end()) return nullptr;
  std::unique_ptr<UnixConn> conn = std::move(it->second);
  kept_.erase(it);
  return conn;
}

void Client::Keep(std::string_view name, std::unique_ptr<UnixConn> conn) {
  std::lock_guard lk(kept_mu_);
  // After Close, or when another caller's connection is already kept, this one just closes.
  if (closed_.load()) return;
  kept_.try_emplace(std::string(name), std::move(conn));
}

Error Client::Exchange(std::string_view name, const std::string& request, std::string* reply,
                       bool* not_found) {
  *not_found = false;
  if (closed_.load()) return MakeError("wgctrl: client closed");
  if (Error err = CheckDeviceName(name)) return err;
  auto deadline = UnixConn::Clock::now() + opts_.timeout;
  std::string path = opts_.socket_dir + "/" + std::string(name) + kSocketSuffix;

  // One request and its reply.
  auto roundTrip = [&](UnixConn& conn, std::string* buf, std::size_t* len) {
    if (Error err = conn.WriteAll(request, deadline)) return err;
    return conn.ReadMessage(buf, opts_.max_reply_bytes, deadline, len);
  };
  std::string buf;
  std::size_t len = 0;
  std::unique_ptr<UnixConn> conn = TakeKept(name);
  Error err;
  if (conn) {
    err = roundTrip(*conn, &buf, &len);
    // A kept connection that the device closed meanwhile fails at once with nothing read; the
    // request then goes on a fresh connection. A device that hangs used up the deadline: no
    // second try.
    if (err && buf.empty() && UnixConn::Clock::now() < deadline) conn.reset();
  }
  if (!conn) {
    buf.clear();
    conn = std::make_unique<UnixConn>();
    if (Error cerr = conn->Connect(path, deadline, not_found)) {
      if (*not_found) return MakeError("wgctrl: no device %q: %v", std::string(name), cerr);
      return MakeError("wgctrl: device %s: %v", std::string(name), cerr);
    }
    err = roundTrip(*conn, &buf, &len);
  }
  if (err) return MakeError("wgctrl: device %s: %v", std::string(name), err);
  // Only a clean exchange leaves the connection in a known state: a device may stop reading a
  // failed request halfway (the rest would be taken for the next request), and bytes beyond
  // the reply would belong to no request.
  if (buf.size() == len && std::string_view(buf).ends_with("errno=0\n\n")) Keep(name, std::move(conn));
  buf.resize(len);
  *reply = std::move(buf);
  return Error();
}

std::pair<Device, Error> Client::Get(std::string_view name, bool* not_found) {
  std::string reply;
  if (Error err = Exchange(name, uapi::SerializeGetRequest(), &reply, not_found)) {
    return {wgctrl::Device(), err};
  }
  wgctrl::Device dev;
  dev.name = std::string(name);
  dev.type = DeviceType::kUserspace;
  if (Error err = uapi::ParseGetResponse(reply, &dev)) {
    return {wgctrl::Device(), MakeError("wgctrl: device %s: %v", std::string(name), err)};
  }
  return {std::move(dev), Error()};
}

std::pair<Device, Error> Client::Device(std::string_view name) {
  bool not_found = false;
  return Get(name, &not_found);
}

std::pair<std::vector<Device>, Error> Client::Devices() {
  if (closed_.load()) return {{}, MakeError("wgctrl: client closed")};
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(opts_.socket_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {{}, Error()};
  if (ec) return {{}, MakeError("wgctrl: list %s: %s", opts_.socket_dir, ec.message())};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string file = it->path().filename().string();
    std::size_t suffix = sizeof kSocketSuffix - 1;
    if (file.size() <= suffix || !file.ends_with(kSocketSuffix)) continue;
    std::string name = file.substr(0, file.size() - suffix);
    std::error_code type_ec;
    if (!it->is_socket(type_ec) || CheckDeviceName(name)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return {{}, MakeError("wgctrl: list %s: %s", opts_.socket_dir, ec.message())};
  std::sort(names.begin(), names.end());

  std::vector<wgctrl::Device> devices;
  for (const std::string& name : names) {
    bool not_found = false;
    auto [dev, err] = Get(name, &not_found);
    if (not_found) continue;  // a device that went away while we listed
    if (err) return {{}, err};
    devices.push_back(std::move(dev));
  }
  return {std::move(devices), Error()};
}

Error Client::ConfigureDevice(std::string_view name, const Config& cfg) {
  if (Error err = CheckConfig(cfg)) return MakeError("wgctrl: device %s: %v", std::string(name), err);
  std::string reply;
  bool not_found = false;
  if (Error err = Exchange(name, uapi::SerializeSetRequest(cfg), &reply, &not_found)) return err;
  if (Error err = uapi::ParseSetResponse(reply)) {
    return MakeError("wgctrl: configure device %s: %v", std::string(name), err);
  }
  return Error();
}

}  // namespace veltrane::wgctrl
