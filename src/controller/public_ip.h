#pragma once
// The node's public address, learnt from an HTTPS echo service that answers with the caller's
// address as plain text.
//
// The service is the controller section's "public_ip_url" (default https://api.ipify.org); the
// request adds the query "format=text". The server certificate is checked against the system's
// CA store (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR apply) and the URL's host.
#include <chrono>
#include <stop_token>
#include <string>

#include "util/error.h"

namespace veltrane::controller {

// One attempt's time limit: resolving, connecting, TLS, request and the whole body.
inline constexpr std::chrono::seconds kPublicIpAttemptLimit{5};

// The parts of an "https://host[:port][/path][?query]" URL that a GET needs.
struct HttpsTarget {
  std::string host;
  std::string port = "443";
  std::string target;  // path and query, "format=text" added
};
// Fails for anything but an https URL with a host.
Error ParsePublicIpUrl(const std::string& url, HttpsTarget& out);

// One HTTPS GET. `body` is the whole body whatever the HTTP status. `err` is set when the
// service could not be reached or did not answer (inBody false), or when its body could not be
// read (inBody true); running past `limit` fails at the stage it was in.
struct FetchResult {
  Error err;
  bool inBody = false;
  std::string body;
};
// A stop request ends the attempt at once.
FetchResult FetchPublicIp(const std::string& url, std::chrono::milliseconds limit = kPublicIpAttemptLimit,
                          std::stop_token stop = {});

// Up to three attempts (pauses of 100 ms and 200 ms, each plus 0..100 ms) against the
// configured service. Returns the body of the first successful attempt, also kept for
// myPublicIP(); the empty text after three failures. A stop request (the connection ended)
// skips the attempts and pauses still to come.
std::string myPublicAddress(std::stop_token stop = {});

// The last address learnt; empty until then.
std::string myPublicIP();

}  // namespace veltrane::controller
