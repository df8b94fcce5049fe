/*
 * Runs one HTTP connection as a loop of reading a request, having a worker build the answer,
 * writing it and reading again. Socket work and the waiting list belong to the I/O thread; only
 * Router::Handle runs on a worker, and its result is posted back. The SessionPool counters follow
 * each session: admitted limits the connections, while the count of answers under way lets a
 * stopping server wait for them.
 */
#include "web/session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/logger.h"
#include "web/access.h"
#include "web/caller_identity.h"

namespace veltrane::web {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

std::optional<std::string> field(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<std::string> field(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

HttpResponse plain(int status, std::string_view text) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

}  // namespace

// Sessions join at the back when they start to wait, so the front has waited longest. Entries
// whose session is already gone are dropped on the way.
bool SessionPool::evictOldestWaiting() {
  while (!waiting.empty()) {
    std::shared_ptr<Session> s = waiting.front().lock();
    if (!s) {
      waiting.pop_front();
      continue;
    }
    s->close();  // takes itself off the list
    return true;
  }
  return false;
}

void SessionPool::answerBegun() {
  std::lock_guard lk(answeringMu_);
  ++answering_;
}

void SessionPool::answerEnded() {
  std::lock_guard lk(answeringMu_);
  if (--answering_ == 0) answered_.notify_all();
}

bool SessionPool::waitAnswered(std::chrono::milliseconds limit) {
  std::unique_lock lk(answeringMu_);
  return answered_.wait_for(lk, limit, [this] { return answering_ == 0; });
}

// Counts the session on construction, so the next accept already sees it; close() takes it off
// again.
Session::Session(SessionPool& pool, asio::ip::tcp::socket socket) : pool_(pool), stream_(std::move(socket)) {
  ++pool_.admitted;
}

Session::~Session() { close(); }

// Runs its body once: the destructor calls it again, and a second pass would lower admitted twice.
// Ending the answer here keeps waitAnswered from waiting for a connection that is gone.
void Session::close() {
  if (closed_) return;
  closed_ = true;
  leaveWaiting();
  endAnswer();
  --pool_.admitted;
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.close();
}

void Session::leaveWaiting() {
  if (!waitingAt_) return;
  pool_.waiting.erase(*waitingAt_);
  waitingAt_.reset();
}

void Session::beginAnswer() {
  if (answering_) return;
  answering_ = true;
  pool_.answerBegun();
}

void Session::endAnswer() {
  if (!answering_) return;
  answering_ = false;
  pool_.answerEnded();
}

void Session::readRequest() {
  if (closed_) return;
  // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
  // because it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(pool_.options.headerLimit));
  parser_->body_limit(pool_.options.bodyLimit);
  stream_.expires_after(firstRequest_ ? pool_.options.requestTimeout : pool_.options.idleTimeout);
  // Must come with leaveWaiting in onRead: a session is evictable only while listed, so one that
  // is busy with an answer cannot be evicted.
  waitingAt_ = pool_.waiting.insert(pool_.waiting.end(), weak_from_this());
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void Session::onRead(beast::error_code ec) {
  leaveWaiting();
  if (closed_) return;
  if (ec) {
    // A malformed or oversized request gets an answer; a timeout, a closed or reset
    // connection does not.
    if (ec == http::error::header_limit) return answer(plain(431, "Request Header Fields Too Large"), 11, false);
    if (ec == http::error::body_limit) return answer(plain(413, "Request Entity Too Large"), 11, false);
    // Parser errors share Beast's HTTP category, whereas timeouts and socket errors come from
    // others. The two exceptions belong to that category but mean that the peer closed the
    // connection, between messages or inside one.
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return answer(plain(400, "Bad Request"), 11, false);
    return close();
  }
  const auto& req = parser_->get();
  unsigned version = req.version();
  bool keepAlive = req.keep_alive();
  // HTTP/1.1 requires exactly one Host header. An HTTP/1.0 request may come without it, and r.host
  // then stays empty.
  if (req.count(http::field::host) > 1 || (version >= 11 && req.count(http::field::host) == 0))
    return answer(plain(400, "Bad Request"), version, false);
  // The fields are copied into strings that move to the worker, which therefore never touches
  // parser_.
  HttpRequest r;
  r.target = std::string(req.target());
  r.host = field(req, http::field::host);
  r.origin = field(req, http::field::origin);
  r.fetchSite = field(req, "Sec-Fetch-Site");
  r.control = field(req, kControlHeader);
  {
    beast::error_code localError, remoteError;
    auto local = stream_.socket().local_endpoint(localError);
    auto remote = stream_.socket().remote_endpoint(remoteError);
    // The endpoints are read now, on the I/O thread, but the uid lookup runs only when called, as
    // refuseChange does on the worker. Without both endpoints callerUid stays unset.
    if (!localError && !remoteError)
      r.callerUid = [local, remote] { return tcpPeerUid(local, remote); };
  }
  // The answer is built on a worker; writing it comes back to the I/O thread.
  beginAnswer();
  asio::post(pool_.workers, [self = shared_from_this(), r = std::move(r), version, keepAlive]() mutable {
    HttpResponse res = self->pool_.router->Handle(r);
    asio::post(self->stream_.get_executor(), [self, res = std::move(res), version, keepAlive]() mutable {
      self->answer(std::move(res), version, keepAlive);
    });
  });
}

// Also used directly by onRead for error replies, which is why it begins the answer itself;
// beginAnswer counts a session only once.
void Session::answer(HttpResponse r, unsigned version, bool keepAlive) {
  if (closed_) return;
  beginAnswer();  // already begun for a routed request
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
  if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
  res->body() = std::move(r.body);
  res->content_length(res->body().size());
  res->keep_alive(keepAlive);
  // async_write keeps only a reference to the message, so the session holds it until the handler
  // runs.
  response_ = res;
  stream_.expires_after(pool_.options.writeTimeout);
  http::async_write(stream_, *res, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
    self->response_.reset();
    // The answer ends only after the write has finished or failed, so the drain at shutdown covers
    // the sending too.
    self->endAnswer();
    if (ec || !keepAlive) return self->close();
    self->firstRequest_ = false;
    self->readRequest();
  });
}

}  // namespace veltrane::web
