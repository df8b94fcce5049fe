#pragma once
// A node runtime record of a test's own, built as the daemon builds its one record. Its status
// record holds what the record itself knows (state and virtual IP); the daemon's also carries
// the configuration, the public key and the public address.
#include <memory>

#include "core/api_records.h"
#include "core/client.h"

namespace veltrane::testing_support {

class TestClientData : public core::ClientData {
 public:
  TestClientData()
      : core::ClientData([this] {
          const core::ClientFields c = Snapshot();
          auto s = std::make_shared<core::ApiStatus>();
          s->State = c.Status;
          s->VirtualIP = c.VirtualIP;
          return s;
        }) {}
};

}  // namespace veltrane::testing_support
