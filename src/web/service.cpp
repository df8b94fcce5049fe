#include "web/service.h"

#include <cstdlib>

#include "logging/logger.h"
#include "util/format.h"

namespace veltrane::web {
namespace {

[[noreturn]] void failToServe(const Error& e) {
  logging::GetLogger().WriteLine(e.text());
  std::exit(1);
}

}  // namespace

std::unique_ptr<WebServer> webServer(NodeView& node, const core::WebserverConfig& config) {
  if (Error e = checkWebserverPort(config.Port)) failToServe(e);
  logging::Infof("Starting web server on %s\n", Format("localhost:%d", config.Port));
  ServerOptions options;
  options.port = config.Port;
  auto server = std::make_unique<WebServer>(node, options);
  if (Error e = server->Start()) failToServe(e);
  return server;
}

}  // namespace veltrane::web
