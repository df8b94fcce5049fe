#include "wireguard/allowed_ips.h"

#include <algorithm>

namespace veltrane::wg {
namespace {

int BitAt(const std::array<uint8_t, 16>& key, int i) { return (key[i / 8] >> (7 - i % 8)) & 1; }

// Number of leading bits a and b share, at most limit.
int CommonBits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int limit) {
  int n = 0;
  for (int i = 0; i < 16 && n < limit; ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x == 0) {
      n += 8;
      continue;
    }
    n += __builtin_clz(static_cast<unsigned>(x)) - 24;
    break;
  }
  return std::min(n, limit);
}

std::array<uint8_t, 16> Masked(std::array<uint8_t, 16> key, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    key[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return key;
}

IpPrefix MaskedPrefix(const IpPrefix& p) {
  IpPrefix out = p;
  out.addr.bytes = Masked(p.addr.bytes, p.bits);
  return out;
}

// Trie order: family, then the prefix bits, a shorter prefix before the longer ones it holds.
bool TrieOrder(const IpPrefix& a, const IpPrefix& b) {
  if (a.addr.family != b.addr.family) return a.addr.family < b.addr.family;
  if (a.addr.bytes != b.addr.bytes) return a.addr.bytes < b.addr.bytes;
  return a.bits < b.bits;
}

}  // namespace

// A node stands for a prefix (key/bits); it carries a peer when that prefix is an entry, and
// has children for the next bit after its prefix.
struct AllowedIps::Node {
  std::array<uint8_t, 16> key{};
  int bits = 0;
  Peer* peer = nullptr;
  std::unique_ptr<Node> child[2];
};

AllowedIps::AllowedIps() = default;
AllowedIps::~AllowedIps() = default;

std::unique_ptr<AllowedIps::Node>& AllowedIps::Root(int family) { return family == 4 ? v4_ : v6_; }
const std::unique_ptr<AllowedIps::Node>& AllowedIps::Root(int family) const {
  return family == 4 ? v4_ : v6_;
}

void AllowedIps::Unlist(const Peer* peer, const IpPrefix& prefix) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  std::erase(it->second, prefix);
  if (it->second.empty()) by_peer_.erase(it);
}

void AllowedIps::Insert(const IpPrefix& prefix, Peer* peer) {
  if (!prefix.addr.valid() || !peer) return;
  const IpPrefix masked = MaskedPrefix(prefix);
  const auto& key = masked.addr.bytes;
  int bits = prefix.bits;
  std::unique_ptr<Node>* slot = &Root(prefix.addr.family);
  while (*slot) {
    Node* n = slot->get();
    int common = CommonBits(n->key, key, std::min(n->bits, bits));
    if (common == n->bits && n->bits == bits) {
      if (n->peer == peer) return;
      if (n->peer) Unlist(n->peer, masked);
      n->peer = peer;
      by_peer_[peer].push_back(masked);
      return;
    }
    if (common == n->bits) {  // n is a shorter prefix of the new one: descend
      slot = &n->child[BitAt(key, n->bits)];
      continue;
    }
    auto fresh = std::make_unique<Node>();
    fresh->key = key;
    fresh->bits = bits;
    fresh->peer = peer;
    if (common == bits) {  // the new prefix contains n
      int side = BitAt(n->key, bits);
      fresh->child[side] = std::move(*slot);
      *slot = std::move(fresh);
      by_peer_[peer].push_back(masked);
      return;
    }
    // They diverge after `common` bits: join them under a new branch node.
    auto branch = std::make_unique<Node>();
    branch->key = Masked(key, common);
    branch->bits = common;
    int side = BitAt(key, common);
    branch->child[side] = std::move(fresh);
    branch->child[1 - side] = std::move(*slot);
    *slot = std::move(branch);
    by_peer_[peer].push_back(masked);
    return;
  }
  *slot = std::make_unique<Node>();
  (*slot)->key = key;
  (*slot)->bits = bits;
  (*slot)->peer = peer;
  by_peer_[peer].push_back(masked);
}

bool AllowedIps::Unset(const IpPrefix& prefix, const Peer* peer) {
  const auto& key = prefix.addr.bytes;
  // The slots from the root down to the prefix's node. Every other node of the trie already
  // carries a peer or joins two branches, so only these can become superfluous.
  std::vector<std::unique_ptr<Node>*> path;
  std::unique_ptr<Node>* slot = &Root(prefix.addr.family);
  while (*slot) {
    Node* n = slot->get();
    if (CommonBits(n->key, key, std::min<int>(n->bits, prefix.bits)) < n->bits) return false;
    path.push_back(slot);
    if (n->bits == prefix.bits) break;
    slot = &n->child[BitAt(key, n->bits)];
  }
  if (path.empty() || (*path.back())->bits != prefix.bits || (*path.back())->peer != peer) return false;
  (*path.back())->peer = nullptr;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    std::unique_ptr<Node>& s = **it;
    if (s->peer || (s->child[0] && s->child[1])) break;  // stays, and so do its ancestors
    std::unique_ptr<Node> only = std::move(s->child[s->child[0] ? 0 : 1]);
    s = std::move(only);
  }
  return true;
}

void AllowedIps::Remove(const IpPrefix& prefix, Peer* peer) {
  if (!prefix.addr.valid()) return;
  const IpPrefix masked = MaskedPrefix(prefix);
  if (Unset(masked, peer)) Unlist(peer, masked);
}

void AllowedIps::RemoveByPeer(Peer* peer) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  const std::vector<IpPrefix> prefixes = std::move(it->second);
  by_peer_.erase(it);
  for (const IpPrefix& p : prefixes) Unset(p, peer);
}

Peer* AllowedIps::Lookup(const IpAddr& addr) const {
  if (!addr.valid()) return nullptr;
  const Node* n = Root(addr.family).get();
  Peer* best = nullptr;
  while (n && CommonBits(n->key, addr.bytes, n->bits) == n->bits) {
    if (n->peer) best = n->peer;
    if (n->bits >= addr.bits()) break;
    n = n->child[BitAt(addr.bytes, n->bits)].get();
  }
  return best;
}

std::vector<IpPrefix> AllowedIps::EntriesFor(const Peer* peer) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return {};
  std::vector<IpPrefix> out = it->second;
  std::sort(out.begin(), out.end(), TrieOrder);
  return out;
}

void AllowedIps::Clear() {
  v4_.reset();
  v6_.reset();
  by_peer_.clear();
}

}  // namespace veltrane::wg
