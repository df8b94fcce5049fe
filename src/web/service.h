#pragma once
// The daemon's web server, as the start sequence runs it.
#include <memory>

#include "core/config.h"
#include "web/node.h"
#include "web/server.h"

namespace veltrane::web {

// Logs "Starting web server on localhost:<port>" and serves on the configured port until the
// returned server is destroyed. A port outside 1-65535 or a failure to listen is written to the
// log without a level and ends the process with status 1.
std::unique_ptr<WebServer> webServer(NodeView& node, const core::WebserverConfig& config);

}  // namespace veltrane::web
