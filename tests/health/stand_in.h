#pragma once
// The controller stand-in over real TLS with one controller connection to it, and the sender
// that the statistics task uses on that connection. Messages the stand-in received are read
// back as JSON.
#include <boost/json.hpp>
#include <future>

#include "controller/harness.h"
#include "rpc/sender.h"

namespace veltrane::health::testing {

using namespace std::chrono_literals;

class StandIn : public rpc::ControllerSender {
 public:
  StandIn()
      : server_(veltrane::testing::TlsServer()), ca_(veltrane::testing::Pki().caCertPem, "health") {
    controller::ConnectionSettings s =
        veltrane::testing::PlainSettings(server_.port(), "localhost");
    s.secure = true;
    s.caFileName = ca_.path;
    ch_.machine.startedConnectionAttempt();  // as the controller loop does before each connection
    run_ = std::async(std::launch::async, [this, s] { return ch_.client.wsclient_start(s); });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!ch_.client.connected() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(2ms);
  }
  ~StandIn() override {
    ch_.client.WsDisconnect();
    run_.wait_for(10s);
  }

  bool connected() const { return ch_.client.connected(); }

  Error Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) override {
    return ch_.client.SendRequest(controller::veltraneRequest{std::move(request), nullptr});
  }

  // The next message the stand-in received, or null after the limit.
  boost::json::value Next(std::chrono::milliseconds limit = 5s) {
    auto m = server_.NextMessage(limit);
    if (!m) return nullptr;
    return boost::json::parse(m->data);
  }

 private:
  veltrane::testing::Channel ch_;
  devcontroller::DevController server_;
  veltrane::testing::TempFile ca_;
  std::future<controller::ConnectionOutcome> run_;
};

}  // namespace veltrane::health::testing
