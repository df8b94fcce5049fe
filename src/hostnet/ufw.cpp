#include "hostnet/ufw.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>

#include "hostnet/host_state.h"
#include "hostnet/interface_config.h"
#include "hostnet/ufw_journal.h"
#include "logging/logger.h"
#include "policy/ip_policy_processor.h"
#include "util/ip_address.h"

namespace veltrane::hostnet {

namespace {

// Written only by addUfwRoutes; a stale read at worst runs one more firewall check.
std::atomic<bool> g_ufw_disabled{false};

// Refuses a value that would reach ufw as an option instead of as the value it stands for.
Error CheckValue(const std::string& value) {
  if (!value.empty() && value[0] == '-') {
    return MakeError("refusing ufw argument %q: it would be read as an option", value);
  }
  return Error();
}

Error CheckRuleCommand(const Command& cmd) {
  for (const std::string& a : cmd.args) {
    if (Error err = CheckValue(a)) return err;
  }
  return Error();
}

// The rule admits forwarded traffic only as it comes out of the tunnel device: without
// "in on", a host on the LAN that spoofs a peer's virtual IP as its source would pass too.
Command AddRule(const std::string& device, const std::string& from, const std::string& to, const std::string& port,
                const std::string& proto) {
  return Command{"ufw",
                 {"route", "allow", "in", "on", device, "from", from, "to", to, "port", port, "proto", proto}};
}

// A peer's virtual IP is the source of its rules: exactly one IPv4 address, never a word ufw
// reads otherwise ("any" would open the network to every host).
Error CheckSource(const std::string& source) {
  auto [addr, err] = ParseIpAddr(source);
  if (err || !addr.is_v4() || addr.text() != source)
    return MakeError("refusing firewall rules from %q: not a single IPv4 address", source);
  return Error();
}

// An interface name as the kernel allows it (at most 15 bytes, no "/" nor blank).
Error CheckDevice(const std::string& device) {
  if (device.empty()) return Error("refusing firewall rules: no tunnel device to bind them to");
  const bool plain = device.size() <= 15 && std::all_of(device.begin(), device.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                     });
  if (!plain || device[0] == '-') return MakeError("refusing firewall rules on device %q", device);
  return Error();
}

// The destination of a rule: the policy's whole network. A bare address would open that one
// address only (10.1.2.0 for 10.1.2.0/24), and every host behind it would stay closed.
std::string Destination(const policy::IpInfo& ip) {
  if (ip.IsFQDN || ip.Mask <= 0) return ip.IpAddress;
  return ip.IpAddress + "/" + std::to_string(ip.Mask);
}

// "443/tcp", "5000:5010/udp", "80": the port column of a rule line. A destination such as
// 10.1.2.0/24 or db.example.com is never one.
bool IsPortField(const std::string& field) {
  const std::string port = field.substr(0, field.find('/'));
  if (port.empty() || !std::isdigit(static_cast<unsigned char>(port[0]))) return false;
  return port.find_first_not_of("0123456789:,") == std::string::npos;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Runs the commands in order until one fails; returns how many succeeded and the failure.
struct Applied {
  std::size_t count = 0;
  Error err;
};
Applied RunInOrder(const std::vector<Command>& commands, UfwJournal* journal) {
  Applied a;
  for (const Command& cmd : commands) {
    const UfwJournal::Recorded rec = journal ? journal->Record(cmd) : UfwJournal::Recorded{};
    if (rec.err) logging::Errorf("UFW: unable to record rule %v: %s", cmd.text(), rec.err.text());
    if (journal && !UfwJournal::IsRuleCommand(cmd)) {
      a.err = Error("a rule the journal cannot keep is not opened");  // it could never be removed
      return a;
    }
    const RunResult r = RunCommand(cmd);
    if (r.err) {
      if (rec.fresh) journal->Forget(cmd);
      a.err = r.err;
      return a;
    }
    ++a.count;
  }
  return a;
}

}  // namespace

bool UfwDisabled() { return g_ufw_disabled.load(std::memory_order_relaxed); }
void ResetUfwDisabled() { g_ufw_disabled.store(false, std::memory_order_relaxed); }

UfwStatus CheckUfwEnabled() {
  const RunResult r = RunCommand(Command{"bash", {"-c", "ufw status"}});
  if (r.err) return {false, r.err};
  if (r.output.find(" inactive") != std::string::npos) {
    return {false, Error("You need to enable UFW to run Veltrane as a Gateway, please enable by "
                         "running \u201Csudo ufw enable\u201D")};
  }
  if (r.output.find(" active") != std::string::npos) return {true, Error()};
  return {false, Error("Unable to determine UFW status")};
}

void addGatewayRoutes(const RemotePeer& peer, const std::string& device, UfwJournal* journal, HostState* state) {
  if (peer.Role == "S") gatewayAddRoutes(peer, device, state);
  addUfwRoutes(peer, device, journal, state);
}

void addUfwRoutes(const RemotePeer& peer, const std::string& device, UfwJournal* journal, HostState* state) {
  if (state) state->AdmitPeer(peer.VirtualIP);
  if (UfwDisabled()) return;
  const UfwStatus status = CheckUfwEnabled();
  if (!status.active) {
    logging::Errorf("UFW: unable to run command: %s", status.err.text());
    g_ufw_disabled.store(true, std::memory_order_relaxed);
    return;
  }
  for (const std::string& text : peer.AllowedIPs) {
    const UfwCommands cmds = allow(device, peer.VirtualIP, text);
    if (cmds.err) {
      logging::Errorf("Error creating ufw command: Error: %s", cmds.err.text());
      return;  // this text and every later one get no rules
    }
    const Applied applied = RunInOrder(cmds.commands, journal);
    if (applied.err) {
      logging::Errorf("Error excecuting ufw command %v: Error: %s. ROLLING BACK...",
                      cmds.commands[applied.count].text(), applied.err.text());
      rollbackAppliedRules(
          std::vector<Command>(cmds.commands.begin(), cmds.commands.begin() + applied.count), journal);
    }
  }
}

UfwCommands allow(const std::string& device, const std::string& source, const std::string& allowedIP) {
  UfwCommands out;
  if (Error err = CheckDevice(device)) return {{}, err};
  if (Error err = CheckSource(source)) return {{}, err};
  const policy::NetworkInformation info = policy::GetNetworkInformation(allowedIP);
  if (info.err) {
    out.err = info.err;
    return out;
  }
  for (const policy::IpInfo& ip : info.infos) {
    for (const policy::PortInfo& port : ip.PortsInfo) {
      Command cmd = AddRule(device, source, Destination(ip), port.ToString(), ip.Protocol);
      if (Error err = CheckRuleCommand(cmd)) return {{}, err};
      out.commands.push_back(std::move(cmd));
    }
  }
  return out;
}

void rollbackAppliedRules(const std::vector<Command>& applied, UfwJournal* journal) {
  for (const Command& cmd : applied) {
    const RunResult r = RunCommand(createRemoveRuleCommand(cmd));
    if (r.err) logging::Errorf("Error removing ufw command: Error: %s", r.err.text());
    else if (journal) journal->Forget(cmd);
  }
}

Command createRemoveRuleCommand(const Command& applied) {
  Command remove{"ufw", applied.args};
  remove.args.insert(remove.args.begin() + (remove.args.empty() ? 0 : 1), "delete");
  return remove;
}

void removeGatewayRoutes(const std::string& address, UfwJournal* journal) {
  if (journal) {
    // The journal holds the exact argument vector of every rule this node opened (and of
    // those an earlier run left): each is deleted with the same words, and forgotten only once
    // its delete succeeded, so a failure leaves it for the next start.
    for (const Command& add : journal->EntriesFrom(address)) {
      const Command remove = createRemoveRuleCommand(add);
      const RunResult r = RunCommand(remove);
      if (r.err) {
        logging::Errorf("Error excecuting ufw command %v: Error: %s.", remove.text(), r.err.text());
        continue;
      }
      journal->Forget(add);
    }
    return;
  }
  // Without a journal the rules are read back from "ufw status".
  const UfwCommands cmds = closeConnectionFromIP(address);
  if (cmds.err) {
    logging::Errorf("Error creating ufw command: Error: %s", cmds.err.text());
    return;
  }
  for (const Command& cmd : cmds.commands) {
    const RunResult r = RunCommand(cmd);
    if (r.err) logging::Errorf("Error excecuting ufw command %v: Error: %s.", cmd.text(), r.err.text());
  }
}

UfwCommands closeConnectionFromIP(const std::string& address) {
  UfwCommands out;
  RuleLines rules = getRulesFromIP(address);
  if (rules.err) {
    out.err = rules.err;
    return out;
  }
  for (const std::vector<std::string>& fields : rules.lines) {
    logging::PlainLogf("Rule: %v\n", fields);
    // "10.1.2.0/24 443/tcp ALLOW FWD 100.64.0.9" names its destination first (ufw shows a
    // /32 as the bare address); a rule to any destination starts with its port:
    // "443/tcp ALLOW FWD 100.64.0.9".
    std::string to = "any";
    std::size_t port_field = 0;
    if (!IsPortField(fields[0])) {
      to = fields[0];
      port_field = 1;
    }
    std::string port = "0", proto = "0";
    if (port_field < fields.size()) {
      const std::string& pf = fields[port_field];
      const std::size_t slash = pf.find('/');
      port = pf.substr(0, slash);
      if (slash != std::string::npos) proto = pf.substr(slash + 1, pf.find('/', slash + 1) - slash - 1);
    }
    Command cmd{"ufw",
                {"route", "delete", "allow", "from", fields.back(), "to", to, "port", port, "proto",
                 proto}};
    if (Error err = CheckRuleCommand(cmd)) {
      logging::Errorf("Error creating ufw command: Error: %s", err.text());
      continue;
    }
    out.commands.push_back(std::move(cmd));
  }
  return out;
}

RuleLines getRulesFromIP(const std::string& address) {
  RuleLines out;
  // The address is a fixed string and a whole word to grep, never a pattern or an option, so
  // 100.64.0.1 does not pick up the rules of 100.64.0.10 or 100.64.1.1.
  const RunResult r =
      RunPipeline(Command{"ufw", {"status"}}, Command{"grep", {"-F", "-w", "-e", address}});
  if (r.err) {
    out.err = r.err;
    return out;
  }
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields = Fields(line);
    bool names_address = false;
    for (const std::string& f : fields) names_address = names_address || f == address;
    if (names_address) out.lines.push_back(std::move(fields));
  }
  return out;
}

}  // namespace veltrane::hostnet
