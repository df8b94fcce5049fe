#pragma once
// For the tests that run the real veltraned: the controller stand-in over TLS, its test CA
// written to <dir>/ca.pem for the node and SSL_CERT_FILE, and the echo server that tells the
// node its public address.
#include <fstream>
#include <string>

#include "controller/harness.h"
#include "controller/login_echo_server.h"
#include "devcontroller/dev_controller.h"
#include "devcontroller/test_pki.h"

namespace veltrane::daemon {

struct TlsStandIn {
  TlsStandIn(const std::string& dir, const std::string& publicIp)
      : ca(WriteCa(dir + "/ca.pem", pki)), echo(pki, publicIp), controller(testing::TlsServer(pki)) {}

  // The node configuration's "controller" member.
  std::string ControllerJson() const {
    return R"("controller":{"address":"127.0.0.1","port":)" + std::to_string(controller.port()) +
           R"(,"cacert":")" + ca + R"(","public_ip_url":")" + echo.url() + R"("})";
  }

  const devcontroller::TestPki pki = devcontroller::TestPki::Make();
  const std::string ca;
  testing::EchoServer echo;
  devcontroller::DevController controller;

 private:
  static std::string WriteCa(const std::string& path, const devcontroller::TestPki& pki) {
    std::ofstream(path) << pki.caCertPem;
    return path;
  }
};

}  // namespace veltrane::daemon
