// Fuzzes everything the data plane does with a received datagram before it trusts it: the
// message type and size checks, MAC1/MAC2, the initiation and response consumers (against a
// fixed identity and a pending handshake), cookie replies, transport decryption with the
// replay window, and the inner IP header checks.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/ip_header.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

using namespace veltrane::wg;

namespace {

struct World {
  ManualClock clock;
  StaticIdentity responder, initiator;
  Handshake pending;  // initiator's side, waiting for a response
  Handshake known;    // responder's record of the initiator
  CookieChecker checker{clock};
  CookieGenerator generator{clock};
  TransportKey transport{Key{}};
  ReplayWindow window;
  World() {
    for (StaticIdentity* id : {&responder, &initiator}) {
      id->private_key = GeneratePrivateKey();
      id->public_key = PublicKeyOf(id->private_key);
      id->has_key = true;
    }
    pending.remote_static = responder.public_key;
    PrecomputeStaticStatic(pending, initiator);
    uint8_t init[kInitiationSize];
    CreateInitiation(pending, initiator, 0x01020304, MakeTai64n(1, 0), init);
    known.remote_static = initiator.public_key;
    PrecomputeStaticStatic(known, responder);
    checker.SetLocalKey(responder.public_key);
    generator.SetRemoteKey(responder.public_key);
    generator.AddMacs(init);  // so cookie replies have something to answer
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::span<const uint8_t> msg(data, size);
  Endpoint source = *Endpoint::Parse("192.0.2.1:51820");
  switch (MessageTypeOf(msg)) {
    case kMessageInitiation: {
      if (size != kInitiationSize) break;
      w.checker.CheckMac1(msg);
      w.checker.CheckMac2(msg, source);
      InitiationScan scan;
      if (ScanInitiation(w.responder, msg, &scan)) {
        Handshake hs = w.known;
        AcceptInitiation(hs, scan, Nanos(1s));
      }
      break;
    }
    case kMessageResponse: {
      if (size != kResponseSize) break;
      w.checker.CheckMac1(msg);
      Handshake hs = w.pending;
      ConsumeResponse(hs, w.initiator, msg);
      break;
    }
    case kMessageCookieReply:
      w.generator.ConsumeReply(msg);
      break;
    case kMessageTransport: {
      if (size < kMinTransportSize) break;
      uint64_t counter = LoadLe64(data + transport::kCounter);
      std::vector<uint8_t> buf(data, data + size);
      if (w.transport.Open(buf.data() + 16, counter, buf.data() + 16, size - 16)) w.window.Accept(counter);
      break;
    }
    default:
      break;
  }
  // Whatever the bytes are, the plaintext checks must hold up too.
  IpAddr addr;
  size_t ip_len = 0;
  PacketDestination(data, size, &addr);
  if (PacketSourceAndLength(data, size, &addr, &ip_len) && ip_len > size) __builtin_trap();
  return 0;
}
