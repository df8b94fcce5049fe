#include "daemon/debug_bundle.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

#include "bundle/anonymize.h"
#include "bundle/redact.h"
#include "bundle/tar_gz.h"
#include "core/build_info.h"
#include "hostnet/process.h"
#include "logging/logger.h"
#include "util/json_record.h"
#include "web/api_health.h"
#include "util/json_text.h"

namespace veltrane::daemon {
namespace {

// Seconds since a handshake that never happened are counted from the epoch.
constexpr std::int64_t kNeverShakenHands = 20 * 365 * 24 * 3600;

std::string CommandOutput(const std::string& program, std::vector<std::string> args) {
  hostnet::Command cmd{program, std::move(args)};
  hostnet::RunResult r = hostnet::RunCommand(cmd);
  std::string text = "# " + cmd.text() + "\n" + r.output;
  if (r.err) text += "# " + r.err.text() + "\n";
  return text;
}

std::string LogTail(const std::string& path, std::size_t tail) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "(the log file " + path + " cannot be read)\n";
  std::streamoff size = in.tellg();
  std::streamoff from = size > static_cast<std::streamoff>(tail) ? size - tail : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (from > 0) {  // start at a whole line
    std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

std::string BuildText(const std::string& offloads) {
  std::string text = core::VersionLine() + "\n";
  utsname u{};
  if (::uname(&u) == 0)
    text += std::string("kernel: ") + u.sysname + " " + u.release + " " + u.version + " " +
            u.machine + "\n";
  text += "tun offloads: " + (offloads.empty() ? std::string("(unknown)") : offloads) + "\n";
  return text;
}

// A JSON value with its secret members gone, indented for reading.
std::string CleanJson(boost::json::value v) {
  bundle::RemoveSecretMembers(v);
  return json::JsonWrite(v, json::WriteOptions{.indent = 4}) + "\n";
}

}  // namespace

std::string WireGuardListing(const web::WireGuardView& wg) {
  std::string out;
  for (const web::WgDeviceRow& d : wg.devices) {
    out += "interface: " + d.name + "\n  public key: " + d.publicKey +
           "\n  private key: (hidden)\n  listening port: " + std::to_string(d.listenPort) + "\n";
    for (const web::WgPeerRow& p : wg.peers) {
      if (p.device != d.name) continue;
      out += "\npeer: " + p.publicKey + "\n";
      if (!p.endpoint.empty()) out += "  endpoint: " + p.endpoint + "\n";
      out += "  allowed ips: " + (p.allowedIPs.empty() ? std::string("(none)") : p.allowedIPs) + "\n";
      if (p.handshakeSecs > 0 && p.handshakeSecs < kNeverShakenHands)
        out += "  latest handshake: " + std::to_string(p.handshakeSecs) + " seconds ago\n";
      out += "  transfer: " + std::to_string(p.rxBytes) + " B received, " +
             std::to_string(p.txBytes) + " B sent\n";
    }
    out += "\n";
  }
  return out;
}

std::string BuildDebugBundle(const BundleSources& src, bool anonymize) {
  const core::Configuration& cfg = src.config;
  web::StatusView status = src.node.Status();
  std::vector<web::PeerView> peers = src.node.Peers();

  boost::json::array peer_list;
  for (const web::PeerView& p : peers) peer_list.push_back(json::ToValue(*p.record));

  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("status.json", CleanJson(json::ToValue(*status.record)));
  files.emplace_back("peers.json", CleanJson(std::move(peer_list)));
  files.emplace_back("health.json", CleanJson(json::ToValue(web::apiHealth(src.node.Health()))));
  files.emplace_back("config.json", CleanJson(json::ToValue(cfg)));
  files.emplace_back("wg.txt", WireGuardListing(src.node.WireGuard()));
  files.emplace_back("ip-addr.txt", CommandOutput("ip", {"address", "show"}));
  files.emplace_back("ip-route.txt", CommandOutput("ip", {"route", "show", "table", "all"}) +
                                         CommandOutput("ip", {"-6", "route", "show", "table", "all"}));
  files.emplace_back("ip-rule.txt", CommandOutput("ip", {"rule", "show"}) +
                                        CommandOutput("ip", {"-6", "rule", "show"}));
  if (cfg.Client.Role == "S") files.emplace_back("ufw.txt", CommandOutput("ufw", {"status", "verbose"}));
  std::string log = cfg.Client.LogFile.empty() ? std::string(logging::kDefaultLogFile) : cfg.Client.LogFile;
  if (log != "-") files.emplace_back("veltrane.log", LogTail(log, src.logTail));
  files.emplace_back("build.txt", BuildText(src.offloads ? src.offloads() : std::string()));

  // Every secret the node holds, masked wherever it shows up in any file.
  std::vector<std::string> secrets = {cfg.Client.Password, cfg.Client.PrevPassword,
                                      cfg.Wireguard.PrivateKey};
  if (src.authToken) secrets.push_back(src.authToken());
  for (const web::PeerView& p : peers) secrets.push_back(p.record->WgPresharedKey);

  bundle::Anonymizer anon;
  if (anonymize) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) anon.AddName(host, "host");
    anon.AddName(cfg.Client.Name, "host");
    anon.AddName(cfg.Client.Domain, "host");
    anon.AddName(cfg.Controller.Address, "host");
    anon.AddName(cfg.Controller.UDPAddress, "host");
    for (const web::PeerView& p : peers) anon.AddName(p.record->Name, "peer");
  }

  bundle::TarGzWriter tar(std::time(nullptr));
  for (auto& [name, content] : files) {
    std::string text = bundle::MaskSecrets(content, secrets);
    if (anonymize) text = anon.Apply(text);
    if (Error e = tar.Add("veltrane-bundle/" + name, text)) logging::Errorf("bundle: %v\n", e);
  }
  std::string out;
  if (Error e = tar.Finish(&out)) logging::Errorf("bundle: %v\n", e);
  return out;
}

}  // namespace veltrane::daemon
