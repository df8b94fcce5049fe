#pragma once
// A NodeView with data a test sets and counters of the control calls it received.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "web/node.h"

namespace veltrane::web::testing {

class FakeNode : public NodeView {
 public:
  StatusView Status() override {
    std::lock_guard lk(mu_);
    StatusView v = status;
    v.record = std::make_shared<core::ApiStatus>(*status.record);
    return v;
  }
  std::vector<PeerView> Peers() override {
    std::lock_guard lk(mu_);
    return peers;
  }
  WireGuardView WireGuard() override {
    std::lock_guard lk(mu_);
    return wireguard;
  }
  NodeCounters Counters() override {
    std::lock_guard lk(mu_);
    return counters;
  }
  ExplainRecord Explain(const ExplainQuery& query) override {
    std::lock_guard lk(mu_);
    explained.push_back(query);
    ExplainRecord r = explanation;
    r.Destination = query.dest.text();
    r.Port = query.portText();
    return r;
  }
  HealthView Health() override {
    std::lock_guard lk(mu_);
    return health;
  }
  void Disconnect() override {
    ++disconnects;
    std::unique_lock lk(mu_);
    released_.wait(lk, [&] { return !blockControl; });
  }
  void Logout() override {
    ++logouts;
    std::unique_lock lk(mu_);
    released_.wait(lk, [&] { return !blockControl; });
  }
  // Lets blocked Disconnect and Logout calls return.
  void release() {
    std::lock_guard lk(mu_);
    blockControl = false;
    released_.notify_all();
  }

  // Set before the server starts, or under lock() afterwards.
  StatusView status{std::make_shared<core::ApiStatus>(), "U", "198.51.100.7:51820"};
  std::vector<PeerView> peers;
  WireGuardView wireguard;
  NodeCounters counters;
  HealthView health;
  bool blockControl = false;  // Disconnect and Logout wait until release()
  ExplainRecord explanation;  // what Explain answers, with the query's destination and port
  std::vector<ExplainQuery> explained;  // the queries Explain received

  std::atomic<int> disconnects{0};
  std::atomic<int> logouts{0};
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

 private:
  std::mutex mu_;
  std::condition_variable released_;
};

// A peer record with the fields the pages show.
inline PeerView MakePeer(std::string name, bool known) {
  auto r = std::make_shared<core::ApiPeer>();
  r->Name = std::move(name);
  r->EnclaveId = "enc-1";
  r->Endpoint = "203.0.113.5:51820";
  r->VirtualIP = "100.64.0.2";
  r->Uptime = "1:02:05";
  r->WgKey = "k3y+/base64=";
  r->AllowedIPs = "10.1.0.0/16, 10.2.0.0/16";
  r->Status = "Peer Connected";
  if (known) {
    r->RxBytes = 1234;
    r->TxBytes = 5678;
    r->LastHandshakeSecs = 17;
  }
  r->PingSuccessCount = 2;
  r->PingFailedCount = 1;
  r->PingRTT = 25;
  return PeerView{r, known, known};
}

}  // namespace veltrane::web::testing
