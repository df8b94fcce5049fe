#pragma once
// MAC1/MAC2 and cookie replies. The responder side (CookieChecker, one per device) checks
// MACs and makes cookie replies while under load; the initiator side (CookieGenerator, one per
// peer) adds MACs to outgoing handshakes and stores the cookie of a reply. Both are thread-safe.
#include <cstdint>
#include <mutex>
#include <span>

#include "wireguard/clock.h"
#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/netaddr.h"

namespace veltrane::wg {

class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock) : clock_(clock) {}
  ~CookieChecker() { SecureZero(secret_); }
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;
  // Derives the MAC1 and cookie keys from the device's public key.
  void SetLocalKey(const Key& local_public);
  // msg is a whole initiation or response.
  bool CheckMac1(std::span<const uint8_t> msg) const;
  bool CheckMac2(std::span<const uint8_t> msg, const Endpoint& source);
  // Writes a cookie reply to a handshake message (whose sender index it echoes).
  void CreateReply(std::span<const uint8_t> msg, const Endpoint& source,
                   uint8_t (&out)[kCookieReplySize]);

 private:
  Mac CookieFor(const Endpoint& source);
  const Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  Nanos secret_born_ = Nanos::min();
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const Clock& clock) : clock_(clock) {}
  ~CookieGenerator() { SecureZero(cookie_); }
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;
  void SetRemoteKey(const Key& remote_public);
  // Fills MAC1 and, while a fresh cookie is held, MAC2 of an outgoing handshake message.
  void AddMacs(std::span<uint8_t> msg);
  // Takes the cookie from a reply to the last message sent with MACs.
  bool ConsumeReply(std::span<const uint8_t> msg);

 private:
  const Clock& clock_;
  std::mutex mu_;  // guards everything below
  Key mac1_key_{};
  Key cookie_key_{};
  Mac last_mac1_{};
  bool has_last_mac1_ = false;
  Mac cookie_{};
  Nanos cookie_born_ = Nanos::min();
};

}  // namespace veltrane::wg
