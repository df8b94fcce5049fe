#include "core/wg_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

namespace veltrane::core {
namespace {

std::string Hex(const WgKey& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

WgKey FromHex(const std::string& h) {
  WgKey k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

// What wireguard-tools derive from a private key.
std::string WgPubkey(const std::string& priv) {
  std::string cmd = "echo '" + priv + "' | wg pubkey 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(WgKeys, Rfc7748Vector) {
  WgKey pub;
  ASSERT_FALSE(PublicKeyOf(FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), pub));
  EXPECT_EQ(Hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(WgKeys, GeneratedKeysAreClampedAndAgreeWithWgTools) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    std::string priv, pub;
    ASSERT_FALSE(GenerateKeyPairBase64(priv, pub));
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(pub.size(), 44u);
    EXPECT_TRUE(seen.insert(priv).second) << "repeated key";
    WgKey k;
    ASSERT_FALSE(KeyFromBase64(priv, k));
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 128, 0);
    EXPECT_EQ(k[31] & 64, 64);
    EXPECT_EQ(WgPubkey(priv), pub);
  }
}

TEST(WgKeys, Base64ParsingIsStrictButForTheUnusedBits) {
  WgKey k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  std::string good = KeyToBase64(k);
  WgKey back{};
  ASSERT_FALSE(KeyFromBase64(good, back));
  EXPECT_EQ(back, k);

  std::string noncanonical = good;
  {
    // Flip the lowest of the two unused bits of the last character.
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    noncanonical[42] = kAlphabet[kAlphabet.find(noncanonical[42]) ^ 1];
  }
  for (std::string bad : {std::string(""), good.substr(0, 43), good + "=", good.substr(0, 43) + "A",
                          std::string(43, '!') + "=", std::string(42, 'A') + "==", std::string(43, 'A') + "A"}) {
    WgKey out{};
    EXPECT_TRUE(KeyFromBase64(bad, out)) << "accepted: " << bad;
  }
  // The unused bits spell the same key: a stored key written by another encoder keeps working.
  WgKey same{};
  ASSERT_FALSE(KeyFromBase64(noncanonical, same)) << noncanonical;
  EXPECT_EQ(same, k);
}

}  // namespace
}  // namespace veltrane::core
