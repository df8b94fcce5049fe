#pragma once
// The debug bundle: one .tar.gz with what a support case needs of this node. Every file passes
// through the same masking (and, when asked, the same Anonymizer) before it is archived:
//
//   status.json peers.json config.json   the API records and the configuration, secret
//                                        members removed
//   wg.txt                               a wg-style listing, public keys only
//   ip-addr.txt ip-route.txt ip-rule.txt the host's addresses, routes and policy rules
//   ufw.txt                              the firewall listing (gateways)
//   veltrane.log                         the last part of the log, secrets masked
//   build.txt offloads.txt               version, kernel, and the TUN offloads in use
#include <cstdint>
#include <functional>
#include <string>

#include "core/config.h"
#include "web/node.h"

namespace veltrane::daemon {

struct BundleSources {
  web::NodeView& node;
  const core::Configuration& config;  // its client log file ("" the default, "-" none) is read
  std::function<std::string()> authToken;  // the login token, to mask wherever it appears
  std::function<std::string()> offloads;   // the TUN's offload text
  std::size_t logTail = 256 * 1024;        // bytes of the log's end
};

std::string BuildDebugBundle(const BundleSources& sources, bool anonymize);

// A wg-style listing of the devices and peers (never a private or preshared key).
std::string WireGuardListing(const web::WireGuardView& wg);

}  // namespace veltrane::daemon
