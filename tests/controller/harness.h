#pragma once
// A controller channel of its own for each test: the node's runtime record, state machine,
// clock, interrupt queue, client, and a message handler that pairs replies by "msgid" the way the
// dispatcher does.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "controller/controller_loop.h"
#include "controller/ws_client.h"
#include "core/client.h"
#include "devcontroller/dev_controller.h"
#include "devcontroller/test_pki.h"
#include "rpc/decode.h"
#include "rpc/messages.h"
#include "support/client_record.h"

namespace veltrane::testing {

using namespace std::chrono_literals;
using controller::ConnectionOutcome;
using controller::ConnectionSettings;

struct RecordingPublisher : controller::StatePublisher {
  std::mutex mu;  // guards both lists
  std::vector<int> states;
  std::vector<int> errors;
  void PublishState(controller::ControllerConnectionStateEnum s) override {
    std::lock_guard lk(mu);
    states.push_back(s);
  }
  void PublishError(int code, const Error&) override {
    std::lock_guard lk(mu);
    errors.push_back(code);
  }
};

// Pairs text messages with waiting requests and answers "Echo" with a reply carrying a token.
struct PairingHandler : controller::MessageHandler {
  PairingHandler(controller::ReplyTable& r, core::ClientData& c) : replies(r), clientData(c) {}
  controller::ReplyTable& replies;
  core::ClientData& clientData;
  std::atomic<int> seen{0};
  std::optional<boost::json::value> processMessage(int type, const std::string& msg) override {
    clientData.SendCountSinceLastRecv.exchange(0);
    ++seen;
    if (type != controller::kTextMessage) return std::nullopt;
    auto h = rpc::unmarshallMessage<rpc::CommonHeader>(msg);
    if (!h) return std::nullopt;
    if (h->Cmd == "Echo") return json::ToValue(rpc::CommonHeader{"EchoResp", h->MsgId, "secret-token", 0, ""});
    replies.Deliver(h->MsgId, {msg, {}});
    return std::nullopt;
  }
};

struct Channel {
  testing_support::TestClientData clientData;
  RecordingPublisher publisher;
  controller::LoopPauseClock clock{0.001};  // the machine's 5 s last 5 ms
  Chan<int> interrupts{1};
  controller::controllerConnectionStateMachine machine{publisher, clock};
  controller::WsClient client{machine, interrupts, clientData};
  PairingHandler handler{client.responseChannels(), clientData};

  Channel() {
    clock.Attach(&client);
    client.SetMessageHandler(&handler);
  }
  std::vector<int> states() {
    std::lock_guard lk(publisher.mu);
    return publisher.states;
  }
  std::vector<int> errors() {
    std::lock_guard lk(publisher.mu);
    return publisher.errors;
  }
};

inline const devcontroller::TestPki& Pki() {
  static const devcontroller::TestPki p = devcontroller::TestPki::Make();
  return p;
}

// A file that is removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content, const std::string& tag = "ca") {
    path = "/tmp/vt-controller-test-" + tag + "-" + std::to_string(getpid()) + ".pem";
    std::ofstream(path) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

inline ConnectionSettings PlainSettings(std::int64_t port, std::string host = "127.0.0.1") {
  ConnectionSettings s;
  s.secure = false;
  s.host = std::move(host);
  s.port = port;
  s.handshakeLimit = 2s;
  s.idleWake = 50ms;
  return s;
}

inline devcontroller::DevController::Options TlsServer(const devcontroller::TestPki& p = Pki()) {
  devcontroller::DevController::Options o;
  o.tls = true;
  o.certPem = p.serverCertPem;
  o.keyPem = p.serverKeyPem;
  return o;
}

// A request of the counted kind, with an id of its own.
inline std::shared_ptr<rpc::ClientInfoReq> Info(const std::string& id) {
  auto r = std::make_shared<rpc::ClientInfoReq>();
  r->Cmd = "ClientInfo";
  r->MsgId = id;
  return r;
}

}  // namespace veltrane::testing
