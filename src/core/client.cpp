#include "core/client.h"

#include "core/notifications.h"
#include "logging/logger.h"

namespace veltrane::core {

void PolicyInfo::JsonFields(json::Fields<PolicyInfo>& f) {
  using json::kOmitEmpty;
  f.field("name", &PolicyInfo::Name, kOmitEmpty)
      .field("service", &PolicyInfo::Service, kOmitEmpty)
      .field("allowed_ips", &PolicyInfo::AllowedIPs, kOmitEmpty)
      .field("time_schedule", &PolicyInfo::TimeSchedule, kOmitEmpty)
      .field("allowed_geozones", &PolicyInfo::AllowedGeoZones, kOmitEmpty);
}

void LocalAppsInfo::JsonFields(json::Fields<LocalAppsInfo>& f) {
  f.field("app_name", &LocalAppsInfo::AppName, json::kOmitEmpty)
      .field("package", &LocalAppsInfo::Package, json::kOmitEmpty);
}

ClientFields ClientData::Snapshot() const {
  std::lock_guard lk(mu_);
  return fields_;
}

void ClientData::Update(const std::function<void(ClientFields&)>& change) {
  std::lock_guard lk(mu_);
  change(fields_);
}

std::string ClientData::Name() const {
  std::lock_guard lk(mu_);
  return fields_.Name;
}
std::string ClientData::AuthToken() const {
  std::lock_guard lk(mu_);
  return fields_.AuthToken;
}
std::string ClientData::Status() const {
  std::lock_guard lk(mu_);
  return fields_.Status;
}
std::string ClientData::VirtualIP() const {
  std::lock_guard lk(mu_);
  return fields_.VirtualIP;
}
std::vector<std::shared_ptr<const PolicyInfo>> ClientData::Policies() const {
  std::lock_guard lk(mu_);
  return fields_.Policies;
}
void ClientData::SetAuthToken(std::string v) {
  std::lock_guard lk(mu_);
  fields_.AuthToken = std::move(v);
}
void ClientData::SetVirtualIP(std::string v) {
  std::lock_guard lk(mu_);
  fields_.VirtualIP = std::move(v);
}
void ClientData::SetLastRecvTime(TimePoint t) {
  std::lock_guard lk(mu_);
  fields_.LastRecvTime = t;
}
void ClientData::SetStatus(std::string v) {
  std::lock_guard lk(mu_);
  fields_.Status = std::move(v);
}

void ClientData::ChangeStatus(std::string status) {
  std::string old;
  {
    std::lock_guard lk(mu_);
    old = fields_.Status;
    fields_.Status = status;
  }
  logging::Infof("Client status changed from %s to %s\n", old, status);
  ClientStatusTexts().try_send(status);
  if (publishStatus_.load()) ClientStatusNotification().send(statusRecord_());
}

}  // namespace veltrane::core
