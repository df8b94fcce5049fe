// The node's applied state on disk: its record, the strict reading of it, and its capture from
// and application to the peer table.
#include "tunnels/saved_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/atomic_file.h"
#include "core/config.h"
#include "logging/logger.h"
#include "tunnels/module.h"
#include "tunnels/peer_table.h"
#include "tunnels/peer_values.h"
#include "tunnels/tunnels.h"
#include "util/ip_address.h"
#include "wgctrl/key.h"

namespace veltrane::tunnels {

// These key strings are the file format. A renamed key is not found in files already written, and
// its field then keeps its default.
void SavedPeer::JsonFields(json::Fields<SavedPeer>& f) {
  f.field("name", &SavedPeer::Name)
      .field("role", &SavedPeer::Role)
      .field("enclave_id", &SavedPeer::EnclaveId)
      .field("initiate", &SavedPeer::Initiate)
      .field("wg_key", &SavedPeer::WgKey)
      .field("wg_preshared_key", &SavedPeer::WgPresharedKey)
      .field("wg_ip_address", &SavedPeer::WgIPAddress)
      .field("wg_port", &SavedPeer::WgPort)
      .field("public_ip", &SavedPeer::PublicIP)
      .field("virtual_ip", &SavedPeer::VirtualIP)
      .field("capabilities", &SavedPeer::Capabilities)
      .field("local_ips", &SavedPeer::LocalIPs)
      .field("allowed_ips", &SavedPeer::AllowedIPs)
      .field("peer_allowed_ips", &SavedPeer::PeerAllowedIPs);
}

// Peers and policies are nested lists here, each entry decoded by its own type's fields. A change
// that old files can't satisfy needs a new kSavedStateVersion, since CheckState accepts only an
// exact match.
void SavedNodeState::JsonFields(json::Fields<SavedNodeState>& f) {
  f.field("version", &SavedNodeState::Version)
      .field("node_name", &SavedNodeState::NodeName)
      .field("node_key", &SavedNodeState::NodeKey)
      .field("received_at", &SavedNodeState::ReceivedAt)
      .field("virtual_ip", &SavedNodeState::VirtualIP)
      .field("controller_key", &SavedNodeState::ControllerKey)
      .field("source_network", &SavedNodeState::SourceNetwork)
      .field("enable_roaming", &SavedNodeState::EnableRoaming)
      .field("terminate_peer_timeout", &SavedNodeState::TerminatePeerTimeout)
      .field("policies", &SavedNodeState::Policies)
      .field("peers", &SavedNodeState::Peers);
}

namespace {

constexpr std::size_t kMaxName = 253;        // a DNS name at most
constexpr std::size_t kMaxText = 4096;       // one policy or allowed-IP expression
constexpr std::size_t kMaxListEntries = 1024;  // allowed-IP or local-address entries of a peer
constexpr std::size_t kMaxPolicies = 4096;
// A clock set back a little between writing and reading is no fault.
constexpr std::chrono::seconds kClockSkew{60};

// Tab and newline are refused as well. An empty text passes; CheckText's required flag deals with
// that case.
bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c != 0x7f; });
}

// The message names the field and the limit but not the value, so an overlong or unprintable text
// doesn't reach the log.
Error CheckText(std::string_view what, const std::string& v, std::size_t max, bool required = false) {
  if (required && v.empty()) return MakeError("%s is missing", what);
  if (v.size() > max) return MakeError("%s is longer than %d characters", what, max);
  if (!Printable(v)) return MakeError("%s holds control characters", what);
  return {};
}

Error CheckKey(std::string_view what, const std::string& v, bool required) {
  if (v.empty()) return required ? MakeError("%s is missing", what) : Error();
  auto [key, err] = wgctrl::ParseKey(v);
  // A key of 32 bytes is 44 characters in padded base64: eleven groups of four. The length test
  // holds the text to that form whatever else ParseKey may take.
  if (err || v.size() != 44) return MakeError("%s is not a WireGuard key", what);  // never its text
  return {};
}

Error CheckAddress(std::string_view what, const std::string& v) {
  // Empty counts as valid here, because a peer's virtual IP may be missing. CheckState tests for
  // the node's own separately.
  if (v.empty()) return {};
  if (auto [addr, err] = ParseIpAddr(v); err) return MakeError("%s %q is not an IP address", what, v);
  return {};
}

// An endpoint host: an IP address or a DNS name.
Error CheckHost(std::string_view what, const std::string& v) {
  if (v.empty()) return {};
  // The address is tried first, as an IPv6 address has colons, which the name test below would
  // refuse.
  if (auto [addr, err] = ParseIpAddr(v); !err) return {};
  const bool nameChars = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (v.size() > kMaxName || !nameChars) return MakeError("%s %q is neither an address nor a host name", what, v);
  return {};
}

// Entries are checked as text only: an empty one or one that is no address passes.
// WireGuardPrefixes sorts out the addresses when the state is applied.
Error CheckList(std::string_view what, const std::vector<std::string>& list) {
  if (list.size() > kMaxListEntries) return MakeError("%s has more than %d entries", what, kMaxListEntries);
  for (const std::string& v : list) {
    if (Error e = CheckText(what, v, kMaxText)) return e;
  }
  return {};
}

Error CheckPeer(const SavedPeer& p) {
  // The name is checked before anything else because the later messages quote it through which.
  if (Error e = CheckText("peer name", p.Name, kMaxName, true)) return e;
  const std::string which = Format("peer %q", p.Name);
  if (p.Role != "S" && p.Role != "U") return MakeError("%s has role %q", which, p.Role);
  if (Error e = CheckKey(which + " key", p.WgKey, true)) return e;
  if (Error e = CheckKey(which + " preshared key", p.WgPresharedKey, false)) return e;
  if (p.WgPort < 0 || p.WgPort > 65535) return MakeError("%s port %d is out of range", which, p.WgPort);
  if (Error e = CheckHost(which + " address", p.WgIPAddress)) return e;
  if (Error e = CheckHost(which + " public address", p.PublicIP)) return e;
  // SetEndpoint uses WgIPAddress and falls back to PublicIP; with both empty, the endpoint would
  // be only a colon and a port.
  if (p.WgIPAddress.empty() && p.PublicIP.empty()) return MakeError("%s has no endpoint address", which);
  if (Error e = CheckAddress(which + " virtual IP", p.VirtualIP)) return e;
  if (Error e = CheckText(which + " enclave", p.EnclaveId, kMaxName)) return e;
  if (Error e = CheckText(which + " capabilities", p.Capabilities, kMaxName)) return e;
  if (Error e = CheckList(which + " local addresses", p.LocalIPs)) return e;
  if (Error e = CheckList(which + " allowed IPs", p.AllowedIPs)) return e;
  return CheckList(which + " peer allowed IPs", p.PeerAllowedIPs);
}

// Accepts a record only for this node, this key and this format version, and only within the
// grace. Identity and age come first, so a foreign or stale file is reported as such and not by
// some detail of its contents. The first failure ends the check.
Error CheckState(const SavedNodeState& s, const SavedStateOwner& owner, core::TimePoint now,
                 std::chrono::seconds grace) {
  if (s.Version != kSavedStateVersion) return MakeError("version %d is not %d", s.Version, kSavedStateVersion);
  if (s.NodeName != owner.name) return MakeError("it is the state of node %q, not of %q", s.NodeName, owner.name);
  if (s.NodeKey != owner.key) return Error("it is the state of another WireGuard key");
  const core::TimePoint received = s.ReceivedTime();
  // A time up to 60 seconds ahead of now is accepted; its age below is then negative, for example
  // -30.
  if (s.ReceivedAt <= 0 || received > now + kClockSkew) return MakeError("received time %d is not in the past", s.ReceivedAt);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - received);
  // The limit itself is already too old: with a grace of 3600 seconds, an age of 3599 passes and
  // 3600 is refused.
  if (age >= grace) {
    return MakeError("received %d seconds ago, not within the grace of %d seconds", age.count(), grace.count());
  }
  if (Error e = CheckAddress("virtual IP", s.VirtualIP)) return e;
  // CheckAddress lets an empty text through, but a node can't be restored without its own virtual
  // IP.
  if (s.VirtualIP.empty()) return Error("virtual IP is missing");
  if (Error e = CheckKey("controller key", s.ControllerKey, false)) return e;
  if (Error e = CheckText("source network", s.SourceNetwork, kMaxText)) return e;
  if (s.TerminatePeerTimeout < 0) return Error("peer time-out is negative");
  if (s.Policies.size() > kMaxPolicies) return MakeError("more than %d policies", kMaxPolicies);
  for (const core::PolicyInfo& p : s.Policies) {
    // Goes over pointers so that the five texts are not copied for each policy.
    for (const std::string* v : {&p.Name, &p.Service, &p.AllowedIPs, &p.TimeSchedule, &p.AllowedGeoZones}) {
      if (Error e = CheckText("policy", *v, kMaxText)) return e;
    }
  }
  if (s.Peers.size() > kMaxSavedPeers) return MakeError("more than %d peers", kMaxSavedPeers);
  std::set<std::string> names;
  for (const SavedPeer& p : s.Peers) {
    if (Error e = CheckPeer(p)) return e;
    // ApplySavedState calls peerNew for each entry, which replaces an earlier peer of the same
    // name. A duplicate would leave the first peer started but no longer in the table.
    if (!names.insert(p.Name).second) return MakeError("peer %q is listed twice", p.Name);
  }
  return {};
}

Error SysError(std::string_view op, const std::string& name, int err) {
  return MakeError("%s %s: %s", op, name, std::strerror(err));
}

}  // namespace

// Makes one file name per device: "wg0" gives node-state-wg0.json and "wg/0" gives
// node-state-wg_0.json. Slashes and dots are replaced, so a device name can't lead out of the
// directory.
std::string SavedStateFileName(const std::string& directory, const std::string& device) {
  std::string safe = device.empty() ? "default" : device;
  for (char& c : safe) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return directory + "/node-state-" + safe + ".json";
}

std::string EncodeSavedState(const SavedNodeState& state) { return json::EncodeIndented(state) + "\n"; }

// Goes from size to syntax to decoding to CheckState, each step relying on the one before. On an
// error out may be partly filled and must not be used; LoadSavedState drops it.
Error ParseSavedState(std::string_view text, const SavedStateOwner& owner, core::TimePoint now,
                      std::chrono::seconds grace, SavedNodeState& out) {
  if (text.size() > kMaxSavedStateBytes) return MakeError("larger than %d bytes", kMaxSavedStateBytes);
  boost::json::value v;
  if (Error e = json::JsonParse(text, v)) return e;
  if (!v.is_object()) return Error("not a JSON object");
  // Decoding leaves absent keys as they are: start from a record that no check accepts.
  out = SavedNodeState{};
  out.Version = 0;
  if (Error e = json::FromValue(v, out, "")) return e;
  return CheckState(out, owner, now, grace);
}

// A missing file is reported through absent with no error, so the caller can tell a first start
// from a failure. On an error text may hold part of the file.
Error ReadSavedStateFile(const std::string& path, std::string& text, bool& absent) {
  absent = false;
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_NONBLOCK keeps
  // the open from hanging on a FIFO that has no writer, and O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      absent = true;
      return {};
    }
    return SysError("open", path, errno);
  }
  struct stat st {};
  Error err;
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // below even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    err = SysError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error("not a regular file");
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    // Any group or other permission is refused: 0640 leaves 040 under the mask, while 0600 leaves
    // 0.
    err = MakeError("not a private file of this user (owner %d, mode %o)", st.st_uid, st.st_mode & 0777);
  } else if (static_cast<std::size_t>(st.st_size) > kMaxSavedStateBytes) {
    err = MakeError("larger than %d bytes", kMaxSavedStateBytes);
  }
  text.clear();
  // A failed check skips the loop but still reaches the close below.
  while (!err) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = SysError("read", path, errno);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat, so the size is checked again as it is read. Text can
    // pass the limit by one buffer at most.
    if (text.size() > kMaxSavedStateBytes) err = MakeError("larger than %d bytes", kMaxSavedStateBytes);
  }
  ::close(fd);
  return err;
}

Error WriteSavedStateFile(const std::string& path, std::string_view text) {
  // The path must contain a slash, as SavedStateFileName gives it. Only the last directory level
  // is created, so a missing parent is an error; an existing directory keeps its mode.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  // Mode 0600 is what ReadSavedStateFile demands. The file holds preshared keys.
  return core::ReplaceFileAtomically(path, text, 0600);
}

Error RemoveSavedStateFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

// Returns a state only if it was read and passed every check. A missing file is logged as
// information and an unusable one as an error, but the caller gets nullopt for both.
std::optional<SavedNodeState> LoadSavedState(const std::string& path, const SavedStateOwner& owner,
                                             core::TimePoint now, std::chrono::seconds grace) {
  std::string text;
  bool absent = false;
  Error err = ReadSavedStateFile(path, text, absent);
  if (absent) {
    logging::Infof("No saved node state in %s\n", path);
    return std::nullopt;
  }
  SavedNodeState state;
  if (!err) err = ParseSavedState(text, owner, now, grace, state);
  if (err) {
    logging::Errorf("Saved node state %s ignored: %v\n", path, err);
    return std::nullopt;
  }
  return state;
}

// Takes the node's record and the peer list one after the other, so the two may come from slightly
// different moments. Version is not set here and keeps the default of the type.
SavedNodeState CaptureNodeState(Tunnels& m, const SavedStateOwner& owner) {
  SavedNodeState s;
  s.NodeName = owner.name;
  s.NodeKey = owner.key;
  const core::ClientFields c = m.clientData().Snapshot();
  // The age counts from LastRecvTime, not from this capture, so writing the file again does not
  // extend the grace.
  s.ReceivedAt = std::chrono::duration_cast<std::chrono::seconds>(c.LastRecvTime.time_since_epoch()).count();
  s.VirtualIP = c.VirtualIP;
  s.ControllerKey = c.WgControllerKey;
  s.SourceNetwork = c.SourceNetwork;
  s.EnableRoaming = c.EnableRoaming;
  s.TerminatePeerTimeout = c.TerminatePeerTimeoutSeconds;
  for (const auto& p : c.Policies) {
    if (p) s.Policies.push_back(*p);
  }
  for (const std::shared_ptr<Peer>& peer : PeerList(m)) {
    // Peer::Terminate marks the peer first, changes its status next and takes it out of the table
    // last. In between it can still be listed with a live status, which only this flag shows.
    if (peer->TerminationBegun()) continue;
    PeerData d = peer->Snapshot();
    // Peers in any other status are left out, among them those peerNew has just made.
    if (d.Status != kPeerReady && d.Status != kPeerConnected && d.Status != kPeerDisconnected) continue;
    // The values are given by position and must follow the order of SavedPeer's members. A new
    // member needs its place here, in JsonFields and in ApplySavedState.
    s.Peers.push_back(SavedPeer{d.Name, d.Role, d.EnclaveId, d.Initiate, d.WgKey, d.WgPresharedKey, d.WgIPAddress,
                                d.WgPort, d.PublicIP, d.VirtualIP, d.Capabilities, d.LocalIPs, d.AllowedIPs,
                                d.PeerAllowedIPs});
  }
  return s;
}

// Expects a state that passed ParseSavedState and does no checks of its own. The node's record is
// filled before any peer starts, because the peers' scripts take their context from it. Returns
// the names of all restored peers in file order.
std::vector<std::string> ApplySavedState(Tunnels& m, const SavedNodeState& state) {
  std::vector<std::shared_ptr<const core::PolicyInfo>> policies;
  // The copies are made before Update, so that inside it the list only has to be moved.
  for (const core::PolicyInfo& p : state.Policies) policies.push_back(std::make_shared<const core::PolicyInfo>(p));
  m.clientData().Update([&](core::ClientFields& c) {
    c.VirtualIP = state.VirtualIP;
    c.WgControllerKey = state.ControllerKey;
    c.Policies = std::move(policies);
    c.SourceNetwork = state.SourceNetwork;
    c.EnableRoaming = state.EnableRoaming;
    c.TerminatePeerTimeoutSeconds = state.TerminatePeerTimeout;
  });
  std::vector<std::string> started;
  for (const SavedPeer& sp : state.Peers) {
    // The peer is in the table from here on, with only its name and key. A capture at this point
    // skips it, as its status is still the initial one; the single Update then fills in the rest
    // together.
    std::shared_ptr<Peer> peer = peerNew(m, sp.Name, sp.WgKey);
    peer->Update([&](PeerData& d) {
      d.Role = sp.Role;
      d.EnclaveId = sp.EnclaveId;
      d.Initiate = sp.Initiate;
      d.WgPresharedKey = sp.WgPresharedKey;
      d.WgIPAddress = sp.WgIPAddress;
      d.WgPort = sp.WgPort;
      d.PublicIP = sp.PublicIP;
      d.VirtualIP = sp.VirtualIP;
      d.Capabilities = sp.Capabilities;
      d.LocalIPs = sp.LocalIPs;
      d.AllowedIPs = sp.AllowedIPs;
      d.PeerAllowedIPs = sp.PeerAllowedIPs;
      // The prefixes are not saved but derived again from the texts. A host name among them gives
      // no prefix, only an error line.
      d.AllowedPrefixes = WireGuardPrefixes(sp.AllowedIPs, "AllowedIP");
      d.PeerAllowedPrefixes = WireGuardPrefixes(sp.PeerAllowedIPs, "PeerAllowedIP");
      d.StartTime = PeerData::Clock::now();
    });
    logging::Infof("Peer %s started from the saved node state\n", sp.Name);
    BringPeerUp(m, peer);
    // The name is listed without looking at how BringPeerUp went.
    started.push_back(sp.Name);
  }
  return started;
}

// Finds restored peers that no current policy names as its service. With "web" and "db" restored
// and policies for "web" only, it returns "db"; with no policies at all it returns every restored
// name. Roles other than "U" get an empty list. It only reports names and ends no peer itself.
std::vector<std::string> PeersNoLongerNamed(const std::vector<std::string>& restored,
                                            const std::vector<std::shared_ptr<const core::PolicyInfo>>& policies,
                                            const std::string& role) {
  if (role != "U") return {};
  std::set<std::string> services;
  for (const auto& p : policies) {
    if (p) services.insert(p->Service);
  }
  std::vector<std::string> out;
  for (const std::string& name : restored) {
    if (!services.count(name)) out.push_back(name);
  }
  return out;
}

}  // namespace veltrane::tunnels
