/*
 * Turns the node's health view into records for the JSON layer. apiHealth takes the overall
 * severity from the first warning alone, so it depends on the view's order, and copies each
 * warning with its start as UTC text and its age in seconds. The two JsonFields functions fix the
 * key names that clients read.
 */
#include "web/api_health.h"

#include <ctime>

namespace veltrane::web {

void ApiWarning::JsonFields(json::Fields<ApiWarning>& f) {
  f.field("code", &ApiWarning::Code)
      .field("subject", &ApiWarning::Subject)
      .field("severity", &ApiWarning::Severity)
      .field("text", &ApiWarning::Text)
      .field("cuts_connectivity", &ApiWarning::CutsConnectivity)
      .field("since", &ApiWarning::Since)
      .field("for_secs", &ApiWarning::ForSecs);
}

void ApiHealth::JsonFields(json::Fields<ApiHealth>& f) {
  f.field("worst", &ApiHealth::Worst).field("warnings", &ApiHealth::Warnings);
}

std::string utcTimestamp(core::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

ApiHealth apiHealth(const HealthView& health, core::TimePoint now) {
  ApiHealth out;
  out.Warnings.emplace();
  // The view comes worst first.
  if (!health.warnings.empty()) out.Worst = health.warnings.front().severity;
  for (const WarningView& w : health.warnings) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - w.since).count();
    // A start later than now, as after the clock was set back, gives 0 and not a negative age;
    // 75.9 seconds gives 75.
    out.Warnings->push_back(ApiWarning{w.code, w.subject, w.severity, w.text, w.cutsConnectivity,
                                       utcTimestamp(w.since), age < 0 ? 0 : age});
  }
  return out;
}

}  // namespace veltrane::web
