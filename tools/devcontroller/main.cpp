// veltrane-devcontroller: the controller stand-in as a program, for the demo and for trying the
// daemon by hand.
//
//   veltrane-devcontroller [--listen ADDR] [--port N] [--tls (--ca-out FILE | --cert-dir DIR)]
//                          [--topology FILE [--token-file FILE]]
//
// Listens on ADDR (127.0.0.1 by default). With --tls it makes a throw-away CA and a certificate
// for "localhost", 127.0.0.1 and ADDR, and writes the CA to FILE (or DIR/ca.pem) for the
// daemon's "cacert". Without --topology it prints every message it receives and answers none.
// With --topology it plays the nodes, services and policies of FILE (topology.h) and reads
// control lines on standard input (topology_controller.h, Control), e.g.
//   notify laptop ServiceOnline web        disconnect laptop
// --token-file keeps the nodes' login tokens in FILE, so that a stand-in restarted on the same
// file lets a node resume with the token the previous run gave it (session_tokens.h).
// Secrets ("pass", "token") are masked in what it prints. Runs until SIGINT or SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "devcontroller/dev_controller.h"
#include "devcontroller/test_pki.h"
#include "devcontroller/topology.h"
#include "devcontroller/topology_controller.h"

using namespace veltrane::devcontroller;

namespace {

std::mutex outMu;  // guards stdout, so lines of the two threads never mix

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string masked(const std::string& text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return text;
  for (const char* key : {"pass", "next_pass", "token", "password", "wg_presharedkey"}) {
    if (auto* f = v.as_object().if_contains(key); f && f->is_string() && !f->get_string().empty()) *f = "*****";
  }
  return boost::json::serialize(v);
}

int usage() {
  std::cerr << "usage: veltrane-devcontroller [--listen ADDR] [--port N] [--tls (--ca-out FILE | --cert-dir DIR)]"
               " [--topology FILE [--token-file FILE]]\n";
  return 2;
}

// Feeds complete lines of standard input to `handle` until `running` goes false or input ends.
void readControlLines(std::atomic<bool>& running, TopologyController& topo) {
  std::string buf;
  char chunk[512];
  while (running) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0) return;  // no more control input; keep serving
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      const std::string err = topo.Control(line);
      say(err.empty() ? (line.empty() ? std::string() : "control: done: " + line) : "control: " + err);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  DevController::Options opts;
  std::string caOut, topologyFile, tokenFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--port" && hasValue) {
      opts.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--listen" && hasValue) {
      opts.address = argv[++i];
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--ca-out" && hasValue) {
      caOut = argv[++i];
    } else if (a == "--cert-dir" && hasValue) {
      caOut = std::string(argv[++i]) + "/ca.pem";
    } else if (a == "--topology" && hasValue) {
      topologyFile = argv[++i];
    } else if (a == "--token-file" && hasValue) {
      tokenFile = argv[++i];
    } else {
      return usage();
    }
  }
  if (!tokenFile.empty() && topologyFile.empty()) return usage();
  Topology topology;
  SessionTokens tokens;
  if (!topologyFile.empty()) {
    if (auto err = LoadTopologyFile(topologyFile, topology)) {
      std::cerr << err.text() << "\n";
      return 1;
    }
  }
  if (!tokenFile.empty()) {
    if (auto err = SessionTokens::Open(tokenFile, tokens)) {
      std::cerr << err.text() << "\n";
      return 1;
    }
  }
  if (opts.tls) {
    if (caOut.empty()) {
      std::cerr << "--tls needs --ca-out FILE or --cert-dir DIR\n";
      return 2;
    }
    std::vector<std::string> ips{"127.0.0.1"};
    if (opts.address != "127.0.0.1" && opts.address != "0.0.0.0") ips.push_back(opts.address);
    const TestPki pki = TestPki::Make({"localhost"}, ips);
    opts.certPem = pki.serverCertPem;
    opts.keyPem = pki.serverKeyPem;
    std::ofstream out(caOut);
    out << pki.caCertPem;
    if (!out.flush()) {
      std::cerr << "cannot write " << caOut << "\n";
      return 1;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts

  DevController server(opts);
  std::unique_ptr<TopologyController> topo;
  if (!topologyFile.empty()) topo = std::make_unique<TopologyController>(topology, server, say, std::move(tokens));
  say(std::string("listening on ") + (opts.tls ? "wss" : "ws") + "://" + opts.address + ":" +
      std::to_string(server.port()) + "/socket" + (topo ? " playing " + topologyFile : ""));
  if (topo) say("controller WireGuard key " + topo->controllerPublicKey());

  std::atomic<bool> running{true};
  std::thread printer([&server, &running] {
    while (running) {
      if (auto m = server.NextMessage(std::chrono::milliseconds(200))) {
        say(m->type == 1 ? "recv " + masked(m->data) : std::string("recv binary (bytes)"));
      }
    }
  });
  std::thread control;
  if (topo) control = std::thread([&running, &topo] { readControlLines(running, *topo); });
  int sig = 0;
  sigwait(&stop, &sig);
  running = false;
  printer.join();
  if (control.joinable()) control.join();
  topo.reset();
  return 0;
}
