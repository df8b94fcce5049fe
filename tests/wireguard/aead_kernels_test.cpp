// ChaCha20-Poly1305 kernels: every kernel this CPU can run is checked against the RFC 8439
// vectors, against OpenSSL's EVP implementation over every short length and every length
// around a block or batch boundary, and for refusing tampered messages without releasing
// any plaintext.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "wireguard/aead_kernels.h"
#include "wireguard/hex.h"

namespace veltrane::wg::aead {
namespace {
using test::Hex;
using test::Unhex;

std::vector<const AeadKernel*> Kernels() {
  std::vector<const AeadKernel*> v;
  KernelList all = AllKernels();
  for (size_t i = 0; i < all.size; ++i) v.push_back(all.items[i]);
  return v;
}

class AeadKernelTest : public ::testing::TestWithParam<const AeadKernel*> {
 protected:
  void SetUp() override {
    if (!GetParam()->supported()) GTEST_SKIP() << GetParam()->name << " not supported by this CPU";
  }
  const AeadKernel& k() const { return *GetParam(); }
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

TEST_P(AeadKernelTest, ChaCha20Rfc8439Section242) {
  auto key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = Unhex("000000000000004a00000000");
  auto pt = Bytes(kSunscreen);
  std::vector<uint8_t> out(pt.size());
  ChaCha20Xor(k(), key.data(), nonce.data(), 1, out.data(), pt.data(), pt.size());
  EXPECT_EQ(Hex(out),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
            "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806"
            "818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST_P(AeadKernelTest, Poly1305Rfc8439Section252) {
  auto key = Unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  auto msg = Bytes("Cryptographic Forum Research Group");
  uint8_t tag[16];
  Poly1305(k(), key.data(), msg.data(), msg.size(), tag);
  EXPECT_EQ(Hex(std::vector<uint8_t>(tag, tag + 16)), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST_P(AeadKernelTest, AeadRfc8439Section282Seal) {
  auto key = Unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Unhex("070000004041424344454647");
  auto ad = Unhex("50515253c0c1c2c3c4c5c6c7");
  auto pt = Bytes(kSunscreen);
  std::vector<uint8_t> out(pt.size());
  uint8_t tag[16];
  Seal(k(), key.data(), nonce.data(), ad.data(), ad.size(), out.data(), pt.data(), pt.size(), tag);
  EXPECT_EQ(Hex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
            "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
            "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(Hex(std::vector<uint8_t>(tag, tag + 16)), "1ae10b594f09e26a7e902ecbd0600691");
}

TEST_P(AeadKernelTest, AeadRfc8439AppendixA5Open) {
  auto key = Unhex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  auto nonce = Unhex("000000000102030405060708");
  auto ad = Unhex("f33388860000000000004e91");
  auto tag = Unhex("eead9d67890cbb22392336fea1851f38");
  auto ct = Unhex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e"
      "382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd"
      "60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c76"
      "7b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a"
      "0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
      "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b0270"
      "9b");
  std::vector<uint8_t> out(ct.size());
  ASSERT_TRUE(Open(k(), key.data(), nonce.data(), ad.data(), ad.size(), out.data(), ct.data(),
                   ct.size(), tag.data()));
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "Internet-Drafts are draft documents valid for a maximum of six months and may be "
            "updated, replaced, or obsoleted by other documents at any time. It is inappropriate to "
            "use Internet-Drafts as reference material or to cite them other than as "
            "/\xe2\x80\x9cwork in progress./\xe2\x80\x9d");
}

// OpenSSL's EVP ChaCha20-Poly1305: the reference the kernels must agree with byte for byte.
std::vector<uint8_t> ReferenceSeal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                   const std::vector<uint8_t>& ad, const std::vector<uint8_t>& pt) {
  std::vector<uint8_t> out(pt.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) > 0 &&
            (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) > 0) &&
            (pt.empty() || EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())) > 0) &&
            EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()) > 0;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// Every length up to 1100, then the lengths on and beside every 64-byte block boundary up to
// 9100: these cross the 4-, 8- and 16-block batch widths and the vector Poly1305 threshold.
std::vector<size_t> DifferentialLengths() {
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 1100; ++len) lengths.push_back(len);
  for (size_t edge = 1152; edge <= 9100; edge += 64)
    for (size_t len : {edge - 1, edge, edge + 1}) lengths.push_back(len);
  lengths.push_back(9100);
  return lengths;
}

TEST_P(AeadKernelTest, MatchesOpenSslForEveryLengthBothWays) {
  std::mt19937 rng(0x5eed);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (size_t len : DifferentialLengths()) {
    SCOPED_TRACE("length " + std::to_string(len));
    auto key = random_bytes(32), nonce = random_bytes(12), pt = random_bytes(len);
    // Mostly short associated data, now and then long enough for the vector MAC path.
    auto ad = random_bytes(len % 50 == 0 ? 300 + len % 7 : len % 23);
    const std::vector<uint8_t> want = ReferenceSeal(key, nonce, ad, pt);

    std::vector<uint8_t> ct(len), tag(16);
    Seal(k(), key.data(), nonce.data(), ad.data(), ad.size(), ct.data(), pt.data(), len, tag.data());
    ct.insert(ct.end(), tag.begin(), tag.end());
    ASSERT_EQ(Hex(ct), Hex(want));

    // In place, as the data path seals.
    std::vector<uint8_t> inplace = pt;
    Seal(k(), key.data(), nonce.data(), ad.data(), ad.size(), inplace.data(), inplace.data(), len,
         tag.data());
    inplace.insert(inplace.end(), tag.begin(), tag.end());
    ASSERT_EQ(inplace, want);

    // Opening OpenSSL's output, in place.
    std::vector<uint8_t> buf = want;
    ASSERT_TRUE(Open(k(), key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), buf.data(), len,
                     want.data() + len));
    ASSERT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
  }
}

TEST_P(AeadKernelTest, TamperedMessageIsRefusedAndNothingReleased) {
  struct Case {
    const char* what;
    size_t len;
    int part;  // 0 ciphertext, 1 associated data, 2 tag
    size_t index;
  } cases[] = {
      {"first ciphertext byte", 64, 0, 0},          {"last ciphertext byte", 64, 0, 63},
      {"ciphertext bulk", 1420, 0, 700},            {"ciphertext tail", 1420, 0, 1419},
      {"associated data", 1420, 1, 5},              {"tag first byte", 1420, 2, 0},
      {"tag last byte", 64, 2, 15},                 {"empty message tag", 0, 2, 7},
      {"long message, vector MAC", 9000, 0, 4500},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> key(32), nonce(12), ad(13), pt(c.len), ct(c.len), tag(16);
    for (auto* v : {&key, &nonce, &ad, &pt})
      for (uint8_t& b : *v) b = static_cast<uint8_t>(rng());
    Seal(k(), key.data(), nonce.data(), ad.data(), ad.size(), ct.data(), pt.data(), c.len, tag.data());
    std::vector<uint8_t>& target = c.part == 0 ? ct : c.part == 1 ? ad : tag;
    for (int bit : {0, 7}) {
      target[c.index] ^= static_cast<uint8_t>(1 << bit);
      std::vector<uint8_t> out(c.len, 0xa5);
      EXPECT_FALSE(Open(k(), key.data(), nonce.data(), ad.data(), ad.size(), out.data(), ct.data(),
                        c.len, tag.data()));
      EXPECT_EQ(out, std::vector<uint8_t>(c.len, 0xa5)) << "plaintext written before the tag check";
      // Opened in place, the ciphertext stays as it was.
      std::vector<uint8_t> inplace = ct;
      EXPECT_FALSE(Open(k(), key.data(), nonce.data(), ad.data(), ad.size(), inplace.data(),
                        inplace.data(), c.len, tag.data()));
      EXPECT_EQ(inplace, ct);
      target[c.index] ^= static_cast<uint8_t>(1 << bit);
    }
    std::vector<uint8_t> out(c.len);
    EXPECT_TRUE(Open(k(), key.data(), nonce.data(), ad.data(), ad.size(), out.data(), ct.data(), c.len,
                     tag.data()));
    EXPECT_EQ(out, pt);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AeadKernelTest, ::testing::ValuesIn(Kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace veltrane::wg::aead
