#pragma once
// The answer of "/api/explain" as `veltranectl explain` prints it:
//
//   10.10.0.2 8080/tcp
//     route     10.10.0.0/24 via 100.64.0.1 dev veltrane0 table main
//     tunnel    enters the tunnel device veltrane0
//     ...
//   verdict: tunnelled to gateway gw1 for application web
//
// Texts from the daemon (policy and peer names come from the controller) are printed with
// control characters replaced, so an answer cannot drive the terminal.
#include <string>
#include <string_view>

namespace veltrane::ctl {

// False when the body is not an explanation.
bool formatExplanation(std::string_view body, std::string& out);

// The "error" text of a refused query; "" when the body holds none.
std::string explanationError(std::string_view body);

}  // namespace veltrane::ctl
