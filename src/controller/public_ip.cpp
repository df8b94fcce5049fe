#include "controller/public_ip.h"

#include <malloc.h>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/random.h"
#include "logging/logger.h"
#include "util/close_on_exec.h"

namespace veltrane::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

// Bodies beyond this are refused: an address is a few dozen bytes.
constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;

std::mutex publicIpMu;  // guards lastPublicIp
std::string lastPublicIp;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Error ParsePublicIpUrl(const std::string& url, HttpsTarget& out) {
  constexpr std::string_view scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return MakeError("unsupported URL %q: want https://", url);
  const std::string rest = url.substr(scheme.size());
  const std::size_t pathAt = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, pathAt);
  std::string pathQuery = pathAt == std::string::npos ? "" : rest.substr(pathAt);
  if (const auto hash = pathQuery.find('#'); hash != std::string::npos) pathQuery.resize(hash);
  HttpsTarget t;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string::npos) return MakeError("bad host in URL %q", url);
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return MakeError("bad host in URL %q", url);
      t.port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    t.host = authority.substr(0, colon);
    t.port = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  if (t.host.empty() || t.host.find('@') != std::string::npos) return MakeError("bad host in URL %q", url);
  if (t.port.empty() || t.port.size() > 5 || t.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(t.port) < 1 || std::stoi(t.port) > 65535) {
    return MakeError("bad port in URL %q", url);
  }
  if (pathQuery.empty() || pathQuery.front() == '?') pathQuery.insert(0, "/");
  pathQuery += pathQuery.find('?') == std::string::npos ? "?format=text" : "&format=text";
  t.target = pathQuery;
  out = std::move(t);
  return {};
}

FetchResult FetchPublicIp(const std::string& url, std::chrono::milliseconds limit, std::stop_token stop) {
  FetchResult result;
  HttpsTarget t;
  if ((result.err = ParsePublicIpUrl(url, t))) return result;

  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) {
    result.err = MakeError("loading the system's CA store: %s", ec.message());
    return result;
  }
  ctx.set_verify_mode(ssl::verify_peer);
  asio::ip::tcp::resolver resolver(ioc);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  if (!isIpLiteral(t.host)) SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  bool inBody = false;
  std::string body;
  Error failure;
  auto get = [&]() -> asio::awaitable<void> {
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
    beast::get_lowest_layer(stream).expires_at(deadline);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
    SetCloseOnExec(beast::get_lowest_layer(stream).socket().native_handle());
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    http::request<http::empty_body> req{http::verb::get, t.target, 11};
    req.set(http::field::host, t.host);
    req.set(http::field::user_agent, "veltraned");
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    inBody = true;
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    body = parser.get().body();
  };
  asio::co_spawn(ioc, get, [&](std::exception_ptr ep) {
    finished = true;
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
      failure = Error(e.code() == beast::error::timeout ? std::string("time limit reached") : e.code().message());
    } catch (const std::exception& e) {
      failure = Error(e.what());
    }
  });
  {
    std::stop_callback onStop(stop, [&ioc] { ioc.stop(); });
    ioc.run_until(deadline);
  }
  if (!finished) {
    // Stopped, or still resolving (the stream's own expiry covers every later step): give up.
    resolver.cancel();
    beast::get_lowest_layer(stream).cancel();
    ioc.restart();
    ioc.run();
    failure = Error(stop.stop_requested() ? "stopped" : "time limit reached");
  }
  result.err = failure;
  result.inBody = inBody;
  result.body = std::move(body);
  return result;
}

std::string myPublicAddress(std::stop_token stop) {
  // Each attempt's TLS context parses the system's whole CA bundle; hand the heap it leaves
  // behind back to the system once the lookup is over, since the daemon then idles for hours.
  struct TrimOnReturn {
    ~TrimOnReturn() { malloc_trim(0); }
  } trim;
  std::string url = core::Config.Controller.PublicIpUrl;
  if (url.empty()) url = core::kDefaultPublicIpUrl;
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts && !stop.stop_requested(); ++attempt) {
    logging::Infof("Attempting to get my public IP");
    FetchResult r = FetchPublicIp(url, kPublicIpAttemptLimit, stop);
    if (!r.err) {
      {
        std::lock_guard lk(publicIpMu);
        lastPublicIp = r.body;
      }
      logging::Infof("My Public IP: %s", r.body);
      return r.body;
    }
    if (r.inBody) {
      logging::Errorf("Failed parsing my public IP response: %v", r.err);
    } else {
      logging::Errorf("Failed obtaining my public IP: %v", r.err);
    }
    if (attempt < kAttempts) {
      const auto pause = std::chrono::milliseconds(100 * attempt + core::RandIntn(101));
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, pause, [] { return false; });
    }
  }
  logging::Errorf("Failed getting my public IP");
  return {};
}

std::string myPublicIP() {
  std::lock_guard lk(publicIpMu);
  return lastPublicIp;
}

}  // namespace veltrane::controller
