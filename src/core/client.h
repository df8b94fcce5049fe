#pragma once
// The node's runtime record `ClientData` and the policy records it holds. The composition root
// owns the node's one record and hands it by reference to every module that reads or writes it.
//
// Text and list fields live under one mutex and are replaced whole, so a reader in another task
// sees either the old or the new value, never half of one. Counters are atomics of their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/json_record.h"

namespace veltrane::core {

// One application policy, a copy of the controller's policy record.
struct PolicyInfo {
  std::string Name, Service, AllowedIPs, TimeSchedule, AllowedGeoZones;
  static void JsonFields(json::Fields<PolicyInfo>& f);
};

// One local application entry.
struct LocalAppsInfo {
  std::string AppName, Package;
  static void JsonFields(json::Fields<LocalAppsInfo>& f);
};

using TimePoint = std::chrono::system_clock::time_point;

struct ApiStatus;

// The fields of ClientData that the mutex guards, as one consistent copy.
struct ClientFields {
  std::string Name;
  std::string AuthToken;  // of the last successful login; "" before
  std::string Status;     // client status text
  std::string VirtualIP;
  TimePoint LoginTime{};     // zero until the first accepted client parameters
  TimePoint LastRecvTime{};  // zero until the first controller message
  std::string WgControllerKey;
  std::string WgPublicAddress;
  std::vector<std::shared_ptr<const PolicyInfo>> Policies;  // in the controller's order
  std::string SourceNetwork;
  bool EnableRoaming = false;
  std::int64_t TerminatePeerTimeoutSeconds = 0;
};

class ClientData {
 public:
  // Builds the node's status record that ChangeStatus hands to the notification task (the
  // daemon's carries the configuration, the public key and the public address too).
  using StatusRecordBuilder = std::function<std::shared_ptr<ApiStatus>()>;

  explicit ClientData(StatusRecordBuilder statusRecord) : statusRecord_(std::move(statusRecord)) {}
  ClientData(const ClientData&) = delete;
  ClientData& operator=(const ClientData&) = delete;

  // A consistent copy of every guarded field.
  ClientFields Snapshot() const;
  // Changes several fields at once, e.g. everything a login reply brings:
  //   clientData.Update([&](ClientFields& c) { c.AuthToken = t; c.WgControllerKey = k; });
  // Keep `change` short: it runs under the record's mutex.
  void Update(const std::function<void(ClientFields&)>& change);

  // Single-field reads and writes for the common cases.
  std::string Name() const;
  std::string AuthToken() const;
  std::string Status() const;
  std::string VirtualIP() const;
  std::vector<std::shared_ptr<const PolicyInfo>> Policies() const;
  void SetAuthToken(std::string v);
  void SetVirtualIP(std::string v);
  void SetLastRecvTime(TimePoint t);
  // Sets the status directly: no log line, no notification (start of the main driver).
  void SetStatus(std::string v);

  // Logs the change, sets the status (also when unchanged) and, when status publishing is on,
  // hands the record of the status builder to the notification task, waiting until it is taken.
  void ChangeStatus(std::string status);

  // Status publishing (ChangeStatus's record on the status queue, a gateway's peer status
  // reports to the controller): off until the node switches it on, for a gateway (role "S"),
  // before its main driver runs.
  void SetStatusPublishing(bool on) { publishStatus_.store(on); }
  bool StatusPublishing() const { return publishStatus_.load(); }

  std::atomic<std::int32_t> SendCountSinceLastRecv{0};  // requests since the last receive
  std::atomic<std::int32_t> StatsSendCount{0};
  std::atomic<std::int32_t> KeepaliveSendCount{0};

 private:
  const StatusRecordBuilder statusRecord_;
  std::atomic<bool> publishStatus_{false};
  mutable std::mutex mu_;  // guards fields_
  ClientFields fields_;
};

}  // namespace veltrane::core
