#pragma once
// A request as the routes see it and the answer they give, free of the HTTP library's types.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace veltrane::web {

struct HttpRequest {
  std::string target;                     // path and query as sent, e.g. "/api/set?log=debug"
  std::optional<std::string> host;        // the Host header, when sent
  std::optional<std::string> origin;      // the Origin header, when sent
  std::optional<std::string> fetchSite;   // the Sec-Fetch-Site header, when sent
  std::optional<std::string> control;     // the X-Veltrane-Request header, when sent
  // The uid of the caller's process, asked of the kernel only when a route needs it; none when
  // it cannot be told. Filled by the listener, which knows its transport.
  std::function<std::optional<uid_t>()> callerUid;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // "" sends no Content-Type
  std::string body;         // Content-Length is always sent, "0" for an empty body
};

}  // namespace veltrane::web
