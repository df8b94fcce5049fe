#include "wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "wireguard/constants.h"
#include "wireguard/messages.h"

namespace veltrane::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes View(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool IsHandshakeSize(size_t n) { return n == kInitiationSize || n == kResponseSize; }

Key Derive(std::string_view label, const Key& pub) {
  Hash h = Blake2s({View(label), pub});
  Key k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

}  // namespace

void CookieChecker::SetLocalKey(const Key& local_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = Derive(kLabelMac1, local_public);
  cookie_key_ = Derive(kLabelCookie, local_public);
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  if (!IsHandshakeSize(msg.size())) return false;
  Key key;
  {
    std::lock_guard lock(mu_);
    key = mac1_key_;
  }
  size_t off = Mac1Offset(msg.size());
  Mac mac = Blake2sMac16(key, {msg.first(off)});
  return ConstantTimeEqual(mac, msg.subspan(off, kMacSize));
}

Mac CookieChecker::CookieFor(const Endpoint& source) {
  // Caller holds mu_. The secret changes every two minutes.
  Nanos now = clock_.Now();
  if (secret_born_ == Nanos::min() || now - secret_born_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_born_ = now;
  }
  uint8_t port[2] = {static_cast<uint8_t>(source.port >> 8), static_cast<uint8_t>(source.port)};
  return Blake2sMac16(secret_, {Bytes(source.addr.bytes.data(), source.addr.size()), Bytes(port, 2)});
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, const Endpoint& source) {
  if (!IsHandshakeSize(msg.size())) return false;
  Mac cookie;
  {
    std::lock_guard lock(mu_);
    // A secret older than its lifetime has no valid cookies left.
    if (secret_born_ == Nanos::min() || clock_.Now() - secret_born_ > kCookieRefreshTime)
      return false;
    cookie = CookieFor(source);
  }
  size_t off = Mac2Offset(msg.size());
  Mac mac = Blake2sMac16(cookie, {msg.first(off)});
  return ConstantTimeEqual(mac, msg.subspan(off, kMacSize));
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, const Endpoint& source,
                                uint8_t (&out)[kCookieReplySize]) {
  std::memset(out, 0, sizeof out);
  StoreLe32(out, kMessageCookieReply);
  // Both handshake messages carry their sender index at offset 4.
  StoreLe32(out + cookie_reply::kReceiver, LoadLe32(msg.data() + 4));
  std::array<uint8_t, kXNonceSize> nonce;
  RandomBytes(nonce);
  std::memcpy(out + cookie_reply::kNonce, nonce.data(), nonce.size());
  Mac cookie;
  Key key;
  {
    std::lock_guard lock(mu_);
    cookie = CookieFor(source);
    key = cookie_key_;
  }
  XAeadSeal(MutBytes(out + cookie_reply::kCookie, cookie_reply::kCookieSealed), key, nonce, cookie,
            msg.subspan(Mac1Offset(msg.size()), kMacSize));
}

void CookieGenerator::SetRemoteKey(const Key& remote_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = Derive(kLabelMac1, remote_public);
  cookie_key_ = Derive(kLabelCookie, remote_public);
  has_last_mac1_ = false;
  cookie_born_ = Nanos::min();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (!IsHandshakeSize(msg.size())) return;
  size_t off1 = Mac1Offset(msg.size()), off2 = Mac2Offset(msg.size());
  std::lock_guard lock(mu_);
  last_mac1_ = Blake2sMac16(mac1_key_, {msg.first(off1)});
  std::memcpy(msg.data() + off1, last_mac1_.data(), kMacSize);
  has_last_mac1_ = true;
  if (cookie_born_ == Nanos::min() || clock_.Now() - cookie_born_ > kCookieRefreshTime) {
    std::memset(msg.data() + off2, 0, kMacSize);
    return;
  }
  Mac mac2 = Blake2sMac16(cookie_, {msg.first(off2)});
  std::memcpy(msg.data() + off2, mac2.data(), kMacSize);
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> msg) {
  if (msg.size() != kCookieReplySize || MessageTypeOf(msg) != kMessageCookieReply) return false;
  std::array<uint8_t, kXNonceSize> nonce;
  std::memcpy(nonce.data(), msg.data() + cookie_reply::kNonce, nonce.size());
  std::lock_guard lock(mu_);
  if (!has_last_mac1_) return false;
  Mac cookie;
  if (!XAeadOpen(cookie, cookie_key_, nonce,
                 msg.subspan(cookie_reply::kCookie, cookie_reply::kCookieSealed), last_mac1_))
    return false;
  cookie_ = cookie;
  cookie_born_ = clock_.Now();
  has_last_mac1_ = false;  // one reply per message sent
  return true;
}

}  // namespace veltrane::wg
