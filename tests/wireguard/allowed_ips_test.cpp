// The allowed-IPs trie against a naive longest-prefix scan on random prefixes and lookups.
#include "wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <random>

namespace veltrane::wg {
namespace {

Peer* P(uintptr_t n) { return reinterpret_cast<Peer*>(n * 16); }

struct Naive {
  std::vector<std::pair<IpPrefix, Peer*>> entries;
  void Insert(IpPrefix p, Peer* peer) {
    for (auto& e : entries)
      if (e.first == p) {
        e.second = peer;
        return;
      }
    entries.emplace_back(p, peer);
  }
  void Remove(IpPrefix p, Peer* peer) {
    std::erase_if(entries, [&](auto& e) { return e.first == p && e.second == peer; });
  }
  void RemoveByPeer(Peer* peer) {
    std::erase_if(entries, [&](auto& e) { return e.second == peer; });
  }
  Peer* Lookup(const IpAddr& a) const {
    Peer* best = nullptr;
    int bits = -1;
    for (auto& e : entries)
      if (e.first.Contains(a) && e.first.bits > bits) best = e.second, bits = e.first.bits;
    return best;
  }
};

IpPrefix RandomPrefix(std::mt19937& rng, int family) {
  IpPrefix p;
  p.addr.family = static_cast<uint8_t>(family);
  // Few distinct high bits so that prefixes nest and collide often.
  for (int i = 0; i < p.addr.size(); ++i) p.addr.bytes[i] = static_cast<uint8_t>(i < 2 ? rng() % 4 : rng());
  int max = family == 4 ? 32 : 128;
  p.bits = static_cast<uint8_t>(rng() % (max + 1));
  std::string text = p.addr.ToString() + "/" + std::to_string(p.bits);
  return *IpPrefix::Parse(text);  // clears host bits
}

IpAddr RandomAddr(std::mt19937& rng, int family) {
  IpAddr a;
  a.family = static_cast<uint8_t>(family);
  for (int i = 0; i < a.size(); ++i) a.bytes[i] = static_cast<uint8_t>(i < 2 ? rng() % 4 : rng());
  return a;
}

TEST(AllowedIps, MatchesNaiveModelOnRandomOperations) {
  std::mt19937 rng(99);
  for (int round = 0; round < 10; ++round) {
    AllowedIps trie;
    Naive model;
    for (int i = 0; i < 3000; ++i) {
      int family = rng() % 2 ? 4 : 6;
      Peer* peer = P(1 + rng() % 6);
      switch (rng() % 10) {
        case 0: {
          auto p = RandomPrefix(rng, family);
          trie.Remove(p, peer);
          model.Remove(p, peer);
          break;
        }
        case 1:
          if (rng() % 20 == 0) {
            trie.RemoveByPeer(peer);
            model.RemoveByPeer(peer);
          }
          break;
        default: {
          auto p = RandomPrefix(rng, family);
          trie.Insert(p, peer);
          model.Insert(p, peer);
        }
      }
      for (int q = 0; q < 4; ++q) {
        IpAddr a = RandomAddr(rng, rng() % 2 ? 4 : 6);
        ASSERT_EQ(trie.Lookup(a), model.Lookup(a)) << a.ToString() << " round " << round << " op " << i;
      }
    }
    // Listing by peer gives back exactly the model's prefixes, in trie order: by family, then
    // by address, a prefix before the longer ones inside it.
    auto order = [](const IpPrefix& a, const IpPrefix& b) {
      return std::tie(a.addr.family, a.addr.bytes, a.bits) < std::tie(b.addr.family, b.addr.bytes, b.bits);
    };
    for (uintptr_t n = 1; n <= 6; ++n) {
      std::vector<IpPrefix> want;
      for (auto& e : model.entries)
        if (e.second == P(n)) want.push_back(e.first);
      std::sort(want.begin(), want.end(), order);
      EXPECT_EQ(trie.EntriesFor(P(n)), want) << "peer " << n << " round " << round;
    }
  }
}

TEST(AllowedIps, LongestPrefixWinsAndFamiliesAreSeparate) {
  AllowedIps t;
  t.Insert(*IpPrefix::Parse("10.0.0.0/8"), P(1));
  t.Insert(*IpPrefix::Parse("10.1.0.0/16"), P(2));
  t.Insert(*IpPrefix::Parse("10.1.2.3/32"), P(3));
  t.Insert(*IpPrefix::Parse("::/0"), P(4));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.9.9.9")), P(1));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.1.9.9")), P(2));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.1.2.3")), P(3));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("11.0.0.1")), nullptr);
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("fd00::1")), P(4));
  t.RemoveByPeer(P(2));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.1.9.9")), P(1));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.1.2.3")), P(3));
  // Re-inserting a prefix moves it to the new peer.
  t.Insert(*IpPrefix::Parse("10.0.0.0/8"), P(5));
  EXPECT_EQ(t.Lookup(*IpAddr::Parse("10.9.9.9")), P(5));
  EXPECT_TRUE(t.EntriesFor(P(1)).empty());
}

}  // namespace
}  // namespace veltrane::wg
