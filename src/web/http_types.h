#pragma once
// A request as the routes see it and the answer they give, free of the HTTP library's types.
#include <optional>
#include <string>

namespace veltrane::web {

struct HttpRequest {
  std::string target;                     // path and query as sent, e.g. "/api/set?log=debug"
  std::optional<std::string> host;        // the Host header, when sent
  std::optional<std::string> origin;      // the Origin header, when sent
  std::optional<std::string> fetchSite;   // the Sec-Fetch-Site header, when sent
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // "" sends no Content-Type
  std::string body;         // Content-Length is always sent, "0" for an empty body
};

}  // namespace veltrane::web
