#pragma once
// The node's applied state on disk, so that a controller outage does not leave the node
// without tunnels: the virtual IP, the policies, the controller's key and every configured peer
// with its keys, addresses and allowed IPs, as the controller last gave them, with the time the
// controller was last heard.
//
// The file is written by this daemon only (root, mode 0600, replaced atomically), but it is read
// back like any outside input: a file that is not a private regular file of this user, too
// large, of another node (name or WireGuard key), older than the grace or in any way malformed
// is ignored as a whole, with one error line.
//
// Endpoints are not stored: they follow from a peer's address and port as at any PeerInfo.
// The keepalive is the configuration's, not the controller's, so it is not stored either.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "util/error.h"
#include "util/json_record.h"

namespace veltrane::tunnels {

class Tunnels;

inline constexpr std::int64_t kSavedStateVersion = 1;
// Far above a gateway at full capacity (a few hundred bytes per peer).
inline constexpr std::size_t kMaxSavedStateBytes = 16u << 20;
inline constexpr std::size_t kMaxSavedPeers = 32768;

struct SavedPeer {
  std::string Name, Role, EnclaveId;
  bool Initiate = false;
  std::string WgKey, WgPresharedKey, WgIPAddress;
  std::int64_t WgPort = 0;
  std::string PublicIP, VirtualIP, Capabilities;
  std::vector<std::string> LocalIPs, AllowedIPs, PeerAllowedIPs;
  static void JsonFields(json::Fields<SavedPeer>& f);
};

struct SavedNodeState {
  std::int64_t Version = kSavedStateVersion;
  std::string NodeName;  // the configuration's client name
  std::string NodeKey;   // the node's WireGuard public key
  std::int64_t ReceivedAt = 0;  // Unix seconds: the controller was last heard then
  std::string VirtualIP, ControllerKey, SourceNetwork;
  bool EnableRoaming = false;
  std::int64_t TerminatePeerTimeout = 0;
  std::vector<core::PolicyInfo> Policies;
  std::vector<SavedPeer> Peers;
  static void JsonFields(json::Fields<SavedNodeState>& f);

  core::TimePoint ReceivedTime() const { return core::TimePoint(std::chrono::seconds(ReceivedAt)); }
};

// Whose state a file must hold.
struct SavedStateOwner {
  std::string name;
  std::string key;
};

// "node-state-<device>.json" in directory; characters other than letters, digits, '-' and '_'
// of the device name become '_'.
std::string SavedStateFileName(const std::string& directory, const std::string& device);

// The text written to the file (indented JSON).
std::string EncodeSavedState(const SavedNodeState& state);

// Decodes and checks the text: the owner, a received time in the past and younger than grace,
// and every value as strictly as the controller's own messages are taken.
Error ParseSavedState(std::string_view text, const SavedStateOwner& owner, core::TimePoint now,
                      std::chrono::seconds grace, SavedNodeState& out);

// Reads the file: a private regular file of this user (not a symlink), at most
// kMaxSavedStateBytes. `absent` is set, with no error, when there is no file.
Error ReadSavedStateFile(const std::string& path, std::string& text, bool& absent);
// Creates the directory (0700) when needed and replaces the file (0600) atomically.
Error WriteSavedStateFile(const std::string& path, std::string_view text);
// Removes the file; no file is no error.
Error RemoveSavedStateFile(const std::string& path);

// Read, parse and check; an unusable file gives one error line naming the fault, and nothing.
std::optional<SavedNodeState> LoadSavedState(const std::string& path, const SavedStateOwner& owner,
                                             core::TimePoint now, std::chrono::seconds grace);

// The node's state as applied now: the module's record's policies and addresses and the
// configured peers of the peer table (a peer refused, not ready or being ended is left out). The
// received time is the record's last receive time.
SavedNodeState CaptureNodeState(Tunnels& m, const SavedStateOwner& owner);

// Brings the saved peers up as a PeerInfo would (routes or gateway rules, WireGuard peer, up
// script) and puts the policies, virtual IP and controller key into the module's record. The
// interface address is the caller's. Returns the names of the peers it started.
std::vector<std::string> ApplySavedState(Tunnels& m, const SavedNodeState& state);

// Of the peers started from the saved state, those that the controller's new policies no
// longer name. A client's peers are named after the services of its policies; a gateway's come
// from its clients' requests, so none is judged here (its stale-peer cleaner ends the unused).
std::vector<std::string> PeersNoLongerNamed(const std::vector<std::string>& restored,
                                            const std::vector<std::shared_ptr<const core::PolicyInfo>>& policies,
                                            const std::string& role);

}  // namespace veltrane::tunnels
