// The web server on a free loopback port over a fake node, for the browser and metrics test.
// Prints "PORT <n>" once it listens and "DISCONNECT" whenever the disconnect route reaches the
// node; logs at debug level on standard output, so refused requests show as well.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "logging/logger.h"
#include "web/fake_node.h"
#include "web/server.h"

namespace {

using namespace veltrane;

class PrintingNode : public web::testing::FakeNode {
 public:
  void Disconnect() override {
    std::printf("DISCONNECT\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main() {
  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  logging::VeltraneLogLevel = logging::kDebug;
  PrintingNode node;
  node.status.record->Name = "node <one> & \"two\"";
  node.status.record->State = "Logged In";
  node.status.record->ControllerPort = 443;
  for (int i = 0; i < 3; ++i) {
    web::PeerView p = web::testing::MakePeer("peer-" + std::to_string(i), i != 1);
    node.peers.push_back(p);
  }
  node.peers[2].record->Name = "odd \"name\" \\ with\nnewline <b>%d";
  node.counters = {"Logged In", std::chrono::system_clock::now() - std::chrono::seconds(90), {}, 3, 2048};
  const auto began = std::chrono::system_clock::now() - std::chrono::seconds(75);
  node.health.warnings = {
      {"ufw-port-blocked", "", "error", "ufw is active and does not allow udp port 51820", true, began},
      {"peer-stale", "peer <b>2</b>", "warning", "nothing received & \"quoted\"", true, began}};
  node.health.codes = {"controller-unreachable", "peer-stale", "ufw-port-blocked"};

  web::WebServer server(node, web::ServerOptions{});
  if (veltrane::Error e = server.Start()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
