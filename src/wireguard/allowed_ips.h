#pragma once
// Allowed IPs: a path-compressed binary trie per address family mapping prefixes to peers,
// with longest-prefix lookup. Sending picks the peer for a destination; receiving checks that
// a decrypted packet's source maps back to the peer it came from.
// Each peer's prefixes are also listed by peer, so that replacing, removing or listing one
// peer's prefixes costs what that peer has, not what the whole device has.
// Thread safety: none inside; the device guards it with a reader-writer lock held per batch.
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "wireguard/netaddr.h"

namespace veltrane::wg {

class Peer;

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Maps the prefix to peer, replacing the previous owner of exactly this prefix.
  void Insert(const IpPrefix& prefix, Peer* peer);
  // Removes exactly this prefix if peer owns it.
  void Remove(const IpPrefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  // The peer of the longest prefix containing addr, or nullptr.
  Peer* Lookup(const IpAddr& addr) const;
  // The prefixes of one peer, in trie order.
  std::vector<IpPrefix> EntriesFor(const Peer* peer) const;
  void Clear();

 struct Node;  // opaque; public only so the file's helpers can name it

 private:
  std::unique_ptr<Node>& Root(int family);
  const std::unique_ptr<Node>& Root(int family) const;
  // Clears the entry of exactly this (masked) prefix when peer owns it, and drops the nodes on
  // its path that no longer carry a peer nor join two branches.
  bool Unset(const IpPrefix& prefix, const Peer* peer);
  void Unlist(const Peer* peer, const IpPrefix& prefix);
  std::unique_ptr<Node> v4_, v6_;
  std::unordered_map<const Peer*, std::vector<IpPrefix>> by_peer_;  // masked prefixes
};

}  // namespace veltrane::wg
