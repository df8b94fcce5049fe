/*
 * Keeps the web server running for the daemon and goes on trying when its port cannot be opened.
 * The constructor makes the first attempt itself and starts a retry thread only if that fails; the
 * thread ends after its first success. Both go through tryListen, which hands a started server to
 * server_ under mu_ and raises or clears the warning.
 */
#include "web/service.h"

#include <cstdlib>

#include "logging/logger.h"
#include "util/format.h"

namespace veltrane::web {
namespace {

constexpr const char* kListenWarning = "api-listen-failed";

[[noreturn]] void failToServe(const Error& e) {
  logging::GetLogger().WriteLine(e.text());
  std::exit(1);
}

}  // namespace

ApiService::ApiService(NodeView& node, const core::WebserverConfig& config, health::WarningSink& warnings,
                       std::chrono::milliseconds retryPause)
    : node_(node), warnings_(warnings), retryPause_(retryPause) {
  if (Error e = checkWebserverPort(config.Port)) failToServe(e);
  logging::Infof("Starting web server on %s\n", Format("localhost:%d", config.Port));
  options_.port = config.Port;
  options_.controlGroup = config.ControlGroup;
  // options_ must be complete by now, as the retry thread reads it without a lock.
  if (!tryListen(true)) retrier_ = std::jthread([this](std::stop_token stop) { retry(stop); });
}

ApiService::~ApiService() {
  // The retry thread has to be gone before server_ is reset, or it could still install a new
  // server afterwards.
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();
  }
  std::lock_guard lk(mu_);
  server_.reset();
}

bool ApiService::serving() const {
  std::lock_guard lk(mu_);
  return server_ != nullptr;
}

// Start runs on a local object outside mu_, so serving() is not held up by it and never sees a
// server that failed to listen. The first failure is logged as an error, later ones at debug
// level.
bool ApiService::tryListen(bool first) {
  auto server = std::make_unique<WebServer>(node_, options_);
  if (Error e = server->Start()) {
    if (first) {
      logging::Errorf("Web server: %v; the API is off, listening again every %d s\n", e,
                      std::chrono::duration_cast<std::chrono::seconds>(retryPause_).count());
    } else {
      logging::Debugf("Web server: still cannot listen: %v\n", e);
    }
    warnings_.Raise({kListenWarning, "", health::Severity::kError,
                     Format("the local API cannot listen on localhost:%d (%s); veltranectl and the pages are "
                            "unavailable, and whatever holds the port answers in their place",
                            options_.port, e.text()),
                     false, std::chrono::milliseconds(0)});
    return false;
  }
  {
    std::lock_guard lk(mu_);
    server_ = std::move(server);
  }
  if (!first) logging::Infof("Web server: listening on localhost:%d now\n", options_.port);
  warnings_.Clear(kListenWarning);
  return true;
}

void ApiService::retry(std::stop_token stop) {
  std::mutex waitMu;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(waitMu);
      // The predicate is always false, so the wait ends only after the full pause or on a stop
      // request. waitMu guards no data; the wait merely needs a lock.
      wake_.wait_for(lk, stop, retryPause_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (tryListen(false)) return;
  }
}

}  // namespace veltrane::web
