#pragma once
// veltranectl health: the answer of "/api/health" as a table for a terminal.
#include <string>

namespace veltrane::ctl {

// Exit statuses of "health" once the daemon answered.
inline constexpr int kHealthy = 0;
inline constexpr int kErrorStands = 2;

struct HealthTable {
  std::string text;          // what to print; ends with a line feed
  int exitStatus = kHealthy;  // kErrorStands when any error-level warning stands
};

// Reads the JSON of "/api/health". False, with error set, when it is not that record. Control
// characters in the daemon's texts (a peer name comes from the controller) print as '?', so a
// name cannot steer the terminal.
bool renderHealthTable(const std::string& body, HealthTable& out, std::string& error);

}  // namespace veltrane::ctl
