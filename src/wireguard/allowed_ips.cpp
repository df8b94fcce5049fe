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

void AllowedIps::Insert(const IpPrefix& prefix, Peer* peer) {
  if (!prefix.addr.valid() || !peer) return;
  auto key = Masked(prefix.addr.bytes, prefix.bits);
  int bits = prefix.bits;
  std::unique_ptr<Node>* slot = &Root(prefix.addr.family);
  while (*slot) {
    Node* n = slot->get();
    int common = CommonBits(n->key, key, std::min(n->bits, bits));
    if (common == n->bits && n->bits == bits) {
      n->peer = peer;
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
    return;
  }
  *slot = std::make_unique<Node>();
  (*slot)->key = key;
  (*slot)->bits = bits;
  (*slot)->peer = peer;
}

// Drops nodes that carry no peer and have fewer than two children.
static void Compact(std::unique_ptr<AllowedIps::Node>& slot);

void AllowedIps::Remove(const IpPrefix& prefix, Peer* peer) {
  if (!prefix.addr.valid()) return;
  auto key = Masked(prefix.addr.bytes, prefix.bits);
  std::unique_ptr<Node>* slot = &Root(prefix.addr.family);
  while (*slot) {
    Node* n = slot->get();
    if (CommonBits(n->key, key, std::min<int>(n->bits, prefix.bits)) < n->bits) return;
    if (n->bits == prefix.bits) {
      if (n->peer == peer) n->peer = nullptr;
      break;
    }
    slot = &n->child[BitAt(key, n->bits)];
  }
  Compact(Root(prefix.addr.family));
}

template <class Node>
static void CompactNode(std::unique_ptr<Node>& slot) {
  if (!slot) return;
  CompactNode(slot->child[0]);
  CompactNode(slot->child[1]);
  if (slot->peer) return;
  if (slot->child[0] && slot->child[1]) return;
  std::unique_ptr<Node> only = std::move(slot->child[slot->child[0] ? 0 : 1]);
  slot = std::move(only);
}

static void Compact(std::unique_ptr<AllowedIps::Node>& slot) { CompactNode(slot); }

template <class Node, class F>
static void Walk(Node* n, F&& f) {
  if (!n) return;
  f(n);
  Walk(n->child[0].get(), f);
  Walk(n->child[1].get(), f);
}

void AllowedIps::RemoveByPeer(Peer* peer) {
  for (auto* root : {&v4_, &v6_}) {
    Walk(root->get(), [&](Node* n) {
      if (n->peer == peer) n->peer = nullptr;
    });
    Compact(*root);
  }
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
  std::vector<IpPrefix> out;
  for (int family : {4, 6}) {
    Walk(Root(family).get(), [&](const Node* n) {
      if (n->peer != peer) return;
      IpPrefix p;
      p.addr.family = static_cast<uint8_t>(family);
      p.addr.bytes = n->key;
      p.bits = static_cast<uint8_t>(n->bits);
      out.push_back(p);
    });
  }
  return out;
}

void AllowedIps::Clear() {
  v4_.reset();
  v6_.reset();
}

}  // namespace veltrane::wg
