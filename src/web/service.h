#pragma once
// The daemon's web server, as the start sequence runs it.
//
// A port outside 1-65535 is a configuration error that ends the process. A port that cannot be
// listened on (another process holds it) does not: the node runs on without its API, the
// failure is logged once as an error, the warning "api-listen-failed" stands, and the listen is
// tried again every retry pause until it succeeds (then the warning clears).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "health/warnings.h"
#include "web/node.h"
#include "web/server.h"

namespace veltrane::web {

inline constexpr std::chrono::seconds kApiListenRetry{30};

class ApiService {
 public:
  // Logs "Starting web server on localhost:<port>" and tries to listen at once.
  ApiService(NodeView& node, const core::WebserverConfig& config, health::WarningSink& warnings,
             std::chrono::milliseconds retryPause = kApiListenRetry);
  // Stops retrying and serving.
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // True once the server listens.
  bool serving() const;

 private:
  bool tryListen(bool first);
  void retry(std::stop_token stop);

  NodeView& node_;
  ServerOptions options_;
  health::WarningSink& warnings_;
  const std::chrono::milliseconds retryPause_;
  mutable std::mutex mu_;  // guards server_
  std::unique_ptr<WebServer> server_;
  std::condition_variable_any wake_;
  std::jthread retrier_;  // last: runs on the members above
};

}  // namespace veltrane::web
