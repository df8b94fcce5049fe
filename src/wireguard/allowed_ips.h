#pragma once
// Allowed IPs: a path-compressed binary trie per address family mapping prefixes to peers,
// with longest-prefix lookup. Sending picks the peer for a destination; receiving checks that
// a decrypted packet's source maps back to the peer it came from.
// Thread safety: none inside; the device guards it with a reader-writer lock held per batch.
#include <functional>
#include <memory>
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
  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace veltrane::wg
