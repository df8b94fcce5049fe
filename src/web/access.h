#pragma once
// Which requests may use the loopback API and pages at all.
//
// A browser on this host would otherwise let any web page drive the API: an image or a form
// pointing at /api/disconnect (a cross-site request) or a page whose name was rebound to
// 127.0.0.1 (DNS rebinding), which could then also read the answers. Command-line clients send
// neither Origin nor Sec-Fetch-Site and name localhost in Host, so they pass.
#include <cstdint>
#include <string>
#include <string_view>

#include "web/http_types.h"

namespace veltrane::web {

// True when the Host header names localhost, 127.0.0.1 or [::1] with our port (the port may be
// left out only when it is 80), or when there is no Host header (HTTP/1.0).
bool hostAllowed(std::string_view host, std::uint16_t port);
// True when an Origin header names one of our own origins ("http://localhost:<port>", ...).
bool originAllowed(std::string_view origin, std::uint16_t port);

// The header that a request changing the node must carry. Browsers send a custom header only
// after a CORS preflight, which this server never approves, so a foreign page cannot add it to
// a form, an image or a script request; veltranectl and our own pages send it.
inline constexpr const char* kControlHeader = "X-Veltrane-Request";

// The reason a request is refused, or "" when it may go on.
std::string refusalReason(const HttpRequest& req, std::uint16_t port);

}  // namespace veltrane::web
