#pragma once
// /metrics in the Prometheus text exposition format, version 0.0.4.
#include <string>
#include <string_view>
#include <vector>

#include "web/node.h"

namespace veltrane::web {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label values escaped as the format asks: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view value);

// health: one gauge sample per warning code, the number of its warnings that stand.
std::string renderMetrics(const NodeCounters& node, const std::vector<PeerView>& peers,
                          const HealthView& health = {},
                          core::TimePoint now = std::chrono::system_clock::now());

}  // namespace veltrane::web
