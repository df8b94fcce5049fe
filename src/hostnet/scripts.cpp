#include "hostnet/scripts.h"

#include "core/client.h"
#include "core/config.h"
#include "core/paths.h"
#include "hostnet/process.h"
#include "hostnet/script_env.h"
#include "logging/logger.h"
#include "policy/policy_parse_ip.h"
#include "policy/split.h"
#include "util/ip_address.h"

namespace veltrane::hostnet {

namespace {

// The allowed-address variables are numbered from 1; runs clear them up to this index.
constexpr int kMaxAllowedIndex = 15;

EnvChange Set(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
EnvChange Remove(std::string name) { return {std::move(name), std::nullopt}; }

void RemoveAllowed(std::vector<EnvChange>& changes, int index) {
  changes.push_back(Remove(Format("VT_ALLOWEDIP%d", index)));
  changes.push_back(Remove(Format("VT_ALLOWEDIP%d_MASK", index)));
  changes.push_back(Remove(Format("VT_ALLOWEDIP%d_BITS", index)));
}

void SetNode(std::vector<EnvChange>& changes, const ScriptContext& ctx) {
  const ParsedAddress node = ipParse(ctx.virtualIP);
  changes.push_back(Set("VT_LOCAL_IP", node.address));
  changes.push_back(Set("VT_SOURCE_NETWORK", ctx.sourceNetwork));
  changes.push_back(Set("VT_SUBNET_MASK", node.mask));
  changes.push_back(Set("VT_SUBNET_BITS", Format("%d", node.bits)));
}

std::string ValueOf(const std::vector<std::string>& env, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  }
  return {};
}

}  // namespace

ScriptContext NodeScriptContext(const core::ClientData& clientData) {
  ScriptContext ctx;
  ctx.upScript = core::getPath(core::Config.Client.UpScript);
  ctx.downScript = core::getPath(core::Config.Client.DownScript);
  const core::ClientFields node = clientData.Snapshot();
  ctx.virtualIP = node.VirtualIP;
  ctx.sourceNetwork = node.SourceNetwork;
  return ctx;
}

ParsedAddress ipParse(const std::string& text) {
  std::string cidr(policy::TrimBlanks(text));
  if (cidr.find('/') == std::string::npos) cidr += "/32";
  const auto [prefix, bad] = ParseIpPrefix(cidr);
  if (bad) {
    logging::Errorf("address '%s' not in CIDR format\n", cidr);
    return {};
  }
  int mask[4];
  for (int i = 0; i < 4; ++i) {
    const int ones = prefix.bits - i * 8;
    mask[i] = ones >= 8 ? 255 : ones <= 0 ? 0 : (0xff << (8 - ones)) & 0xff;
  }
  ParsedAddress out;
  out.address = prefix.addr.text();
  out.mask = Format("%d.%d.%d.%d", mask[0], mask[1], mask[2], mask[3]);
  out.bits = prefix.bits;
  logging::Debugf("%s => %s %s %d bits, %d maxbits\n", cidr, out.address, out.mask, out.bits,
                  prefix.addr.max_bits());
  return out;
}

std::string GenGreId(const RemotePeer& peer) {
  const auto [ip, bad] = ParseIpAddr(peer.VirtualIP);
  if (bad) return {};
  const std::size_t n = ip.size();  // the address's last three bytes
  return Format("%02x%02x%02x", ip.bytes[n - 3], ip.bytes[n - 2], ip.bytes[n - 1]);
}

void upDownScript(const RemotePeer& peer, const std::string& file, const std::string& op,
                  const ScriptContext& ctx) {
  const auto endpoint = policy::SplitText(peer.Endpoint, ":");
  const std::string public_ip(endpoint[0]);
  const std::string public_port = endpoint.size() == 2 ? std::string(endpoint[1]) : "";
  const std::string gre = GenGreId(peer);
  logging::Infof("vip: %s GRE_ID: %s\n", peer.VirtualIP, gre);

  std::vector<EnvChange> changes;
  changes.push_back(Set("VT_OP", op));
  changes.push_back(Set("VT_REMOTE_NAME", peer.Name));
  changes.push_back(Set("VT_REMOTE_IP", peer.VirtualIP));
  changes.push_back(Set("VT_REMOTE_PUBLIC_IP", public_ip));
  changes.push_back(Set("VT_REMOTE_PUBLIC_PORT", public_port));
  SetNode(changes, ctx);
  changes.push_back(Set("VT_GRE_ID", gre));

  // The records of all texts are numbered one after another from 1.
  int n = 0;
  for (const std::string& text : peer.AllowedIPs) {
    if (text.empty()) continue;
    for (const policy::IPPolicy& p : policy::PolicyParseIP(text)) {
      ++n;
      changes.push_back(Set(Format("VT_ALLOWEDIP%d", n), p.Address));
      changes.push_back(Remove(Format("VT_ALLOWEDIP%d_MASK", n)));
      changes.push_back(Set(Format("VT_ALLOWEDIP%d_BITS", n), Format("%d", p.SubnetBits)));
    }
  }
  for (int i = n + 1; i <= kMaxAllowedIndex; ++i) RemoveAllowed(changes, i);

  runScript(file, ProcessScriptEnvironment().Apply(changes));
}

void runScript(const std::string& file, const std::vector<std::string>& env) {
  const RunResult r = RunCommand(Command{file, {}}, &env);
  if (r.err) logging::Errorf("Failed to run %s: %v\n", file, r.err);
  logging::Infof("Exec %s %s\n%s\n", file, ValueOf(env, "VT_OP"), r.output);
}

void startupScript(const ScriptContext& ctx) {
  if (ctx.upScript.empty()) return;
  runScript(ctx.upScript, ProcessScriptEnvironment().Apply({Set("VT_OP", "START")}));
}

void shutdownScript(const ScriptContext& ctx) {
  const std::string& file = ctx.downScript.empty() ? ctx.upScript : ctx.downScript;
  if (file.empty()) return;
  std::vector<EnvChange> changes;
  changes.push_back(Set("VT_OP", "SHUTDOWN"));
  SetNode(changes, ctx);
  for (const char* name : {"VT_REMOTE_NAME", "VT_REMOTE_IP", "VT_REMOTE_PUBLIC_IP",
                           "VT_REMOTE_PUBLIC_PORT", "VT_GRE_ID"}) {
    changes.push_back(Remove(name));
  }
  for (int i = 0; i <= kMaxAllowedIndex; ++i) RemoveAllowed(changes, i);
  runScript(file, ProcessScriptEnvironment().Apply(changes));
}

void upScript(const RemotePeer& peer, const ScriptContext& ctx) {
  if (ctx.upScript.empty()) return;
  upDownScript(peer, ctx.upScript, "UP", ctx);
}

void downScript(const RemotePeer& peer, const ScriptContext& ctx) {
  const std::string& file = ctx.downScript.empty() ? ctx.upScript : ctx.downScript;
  if (file.empty()) {
    logging::Infof("PeerDown script not run for %s - script file not specified\n", peer.Name);
    return;
  }
  upDownScript(peer, file, "DOWN", ctx);
}

}  // namespace veltrane::hostnet
