#pragma once
// "/api/health": the node's standing health warnings as JSON, worst first.
//
//   {"worst": "error", "warnings": [{"code": "ufw-port-blocked", "subject": "",
//     "severity": "error", "text": "...", "cuts_connectivity": true,
//     "since": "2026-12-16T04:10:00Z", "for_secs": 75}]}
//
// "worst" is "" when nothing stands; "warnings" is then an empty list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "util/json_record.h"
#include "web/node.h"

namespace veltrane::web {

struct ApiWarning {
  std::string Code, Subject, Severity, Text;
  bool CutsConnectivity = false;
  std::string Since;        // UTC, RFC 3339, whole seconds
  std::int64_t ForSecs = 0;  // whole seconds it has stood
  static void JsonFields(json::Fields<ApiWarning>& f);
};

struct ApiHealth {
  std::string Worst;
  std::optional<std::vector<ApiWarning>> Warnings;  // always written, [] when none
  static void JsonFields(json::Fields<ApiHealth>& f);
};

ApiHealth apiHealth(const HealthView& health, core::TimePoint now = std::chrono::system_clock::now());

// t as "2026-12-16T04:10:00Z".
std::string utcTimestamp(core::TimePoint t);

}  // namespace veltrane::web
