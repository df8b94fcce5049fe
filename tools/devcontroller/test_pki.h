#pragma once
// A throw-away certificate authority and one server certificate, made in memory for tests and
// the demo. Keys are P-256; certificates are valid from an hour ago for `days` days.
#include <string>
#include <vector>

namespace veltrane::devcontroller {

struct TestPki {
  std::string caCertPem;
  std::string serverCertPem;
  std::string serverKeyPem;

  // A new CA and a server certificate for the given names and IP addresses, signed by it.
  static TestPki Make(const std::vector<std::string>& dnsNames = {"localhost"},
                      const std::vector<std::string>& ipAddresses = {"127.0.0.1"}, int days = 2);
};

}  // namespace veltrane::devcontroller
