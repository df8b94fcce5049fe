// veltrane-devcontroller: the controller stand-in as a program, for trying the daemon by hand.
//
//   veltrane-devcontroller [--port N] [--tls --ca-out FILE]
//
// Listens on 127.0.0.1 and prints every message it receives. With --tls it makes a throw-away
// CA and a certificate for "localhost" and 127.0.0.1, and writes the CA to FILE for the daemon's
// "cacert". Runs until interrupted.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "devcontroller/dev_controller.h"
#include "devcontroller/test_pki.h"

using veltrane::devcontroller::DevController;
using veltrane::devcontroller::TestPki;

int main(int argc, char** argv) {
  DevController::Options opts;
  std::string caOut;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      opts.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--ca-out" && i + 1 < argc) {
      caOut = argv[++i];
    } else {
      std::cerr << "usage: veltrane-devcontroller [--port N] [--tls --ca-out FILE]\n";
      return 2;
    }
  }
  if (opts.tls) {
    if (caOut.empty()) {
      std::cerr << "--tls needs --ca-out FILE\n";
      return 2;
    }
    const TestPki pki = TestPki::Make();
    opts.certPem = pki.serverCertPem;
    opts.keyPem = pki.serverKeyPem;
    std::ofstream(caOut) << pki.caCertPem;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts

  DevController server(opts);
  std::printf("listening on %s://127.0.0.1:%u/socket\n", opts.tls ? "wss" : "ws", server.port());
  std::fflush(stdout);
  std::atomic<bool> running{true};
  std::thread printer([&server, &running] {
    while (running) {
      if (auto m = server.NextMessage(std::chrono::milliseconds(200))) {
        std::printf("%s %s\n", m->type == 1 ? "text" : "binary", m->type == 1 ? m->data.c_str() : "(bytes)");
        std::fflush(stdout);
      }
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  running = false;
  printer.join();
  return 0;
}
