#include "web/control_session.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "logging/logger.h"
#include "packettrace/pcap_format.h"
#include "web/control_frames.h"

namespace veltrane::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxCount = 1'000'000'000;
constexpr std::int64_t kMaxSeconds = 7 * 24 * 3600;
constexpr std::size_t kMaxNameLength = 256;
constexpr std::size_t kBundleChunk = 64 * 1024;

bool IntegerMember(const boost::json::object& o, std::string_view key, std::int64_t lo,
                   std::int64_t hi, std::int64_t* out, std::string* error) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_int64() || v->as_int64() < lo || v->as_int64() > hi) {
    *error = "\"" + std::string(key) + "\" must be a whole number from " + std::to_string(lo) +
             " to " + std::to_string(hi);
    return false;
  }
  *out = v->as_int64();
  return true;
}

bool TextMember(const boost::json::object& o, std::string_view key, std::string* out,
                std::string* error) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_string() || v->as_string().size() > kMaxNameLength) {
    *error = "\"" + std::string(key) + "\" must be a text of at most 256 bytes";
    return false;
  }
  *out = std::string(v->as_string());
  return true;
}

// Reads up to the first line break within the deadline; false on timeout, EOF or overlong.
bool ReadRequestLine(int fd, std::chrono::milliseconds timeout, std::string* line) {
  auto deadline = Clock::now() + timeout;
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line->append(buf, static_cast<std::size_t>(n));
    if (auto nl = line->find('\n'); nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
    if (line->size() > kControlRequestLimit) return false;
  }
}

// Whole frame or nothing; false once the caller is gone or stalls past the socket's send
// timeout.
bool SendAll(int fd, std::string_view f) {
  std::size_t off = 0;
  while (off < f.size()) {
    ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One frame given in pieces, sent with as few system calls as the socket allows and without
// gathering the pieces first; whole or nothing as above. Consumes pieces.
bool SendPieces(int fd, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr m{};
    m.msg_iov = &pieces[first];
    m.msg_iovlen = pieces.size() - first;
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

bool SendFrame(int fd, FrameKind kind, std::string_view payload) {
  return SendAll(fd, EncodeFrame(kind, payload));
}

// Anything readable (more bytes, or the end of the stream) or a hang-up after the request
// means the caller has gone: it sends nothing more once the capture runs.
bool CallerGone(int fd, int wait_ms) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, wait_ms);
  return r > 0 && p.revents != 0;
}

// While a capture runs its session thread takes CPU only after the tunnel: on a busy machine it
// falls behind, and the capture's ring drops packets (counted) rather than the data path losing
// time to the copies. The nice value is the thread's own on Linux.
class YieldToDataPath {
 public:
  static constexpr int kNice = 10;
  YieldToDataPath() : tid_(static_cast<id_t>(::gettid())) {
    errno = 0;
    before_ = ::getpriority(PRIO_PROCESS, tid_);
    lowered_ = errno == 0 && before_ < kNice && ::setpriority(PRIO_PROCESS, tid_, kNice) == 0;
  }
  ~YieldToDataPath() {
    if (lowered_) ::setpriority(PRIO_PROCESS, tid_, before_);
  }
  YieldToDataPath(const YieldToDataPath&) = delete;
  YieldToDataPath& operator=(const YieldToDataPath&) = delete;

 private:
  id_t tid_;
  int before_ = 0;
  bool lowered_ = false;
};

void RunCapture(int fd, ControlNode& node, const ControlRequest& req,
                const ControlSocketOptions& options, const std::atomic<bool>& stopping) {
  std::string refusal;
  std::unique_ptr<CaptureStream> stream = node.StartCapture(req.capture, &refusal);
  if (!stream) {
    SendFrame(fd, FrameKind::kError, refusal);
    return;
  }
  logging::Infof("Packet capture started\n");
  YieldToDataPath yield;
  if (!SendFrame(fd, FrameKind::kStarted, std::to_string(stream->snapLength()))) return;
  const auto limit = std::chrono::seconds(req.capture.seconds);
  const auto deadline = Clock::now() + limit;
  std::uint64_t taken = 0;
  std::string why;
  // As many records as a frame holds at the snap length (and one sendmsg takes): few system
  // calls per packet. The records go out from the capture's ring, uncopied: the frame's header
  // and then each record are pieces of one sendmsg.
  const std::size_t per_frame = std::clamp<std::size_t>(
      kControlFrameLimit / (packettrace::kPcapRecordHeaderSize + stream->snapLength()), 1,
      IOV_MAX - 1);
  // Room in the socket for two whole frames: the session hands over a frame without waiting
  // for the caller to read its first part, and the caller takes it in with one read.
  const int sndbuf = static_cast<int>(2 * (kFrameHeaderSize + kControlFrameLimit));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<std::span<const std::uint8_t>> records;
  std::vector<iovec> pieces;
  char header[kFrameHeaderSize];
  for (;;) {
    if (stopping.load()) {
      why = "the daemon is stopping";
    } else if (CallerGone(fd, static_cast<int>(options.pollInterval.count()))) {
      why = "the caller went away";
      break;
    }
    for (;;) {
      std::size_t want = per_frame;
      if (req.capture.count > 0)
        want = std::min<std::uint64_t>(want, static_cast<std::uint64_t>(req.capture.count) - taken);
      records.clear();
      std::size_t n = want ? stream->Peek(records, want) : 0;
      if (n == 0) break;
      std::size_t bytes = 0;
      pieces.assign(1, iovec{header, sizeof header});
      for (const auto& r : records) {
        pieces.push_back(iovec{const_cast<std::uint8_t*>(r.data()), r.size()});
        bytes += r.size();
      }
      SetFrameHeader(header, FrameKind::kPackets, bytes);
      bool sent = SendPieces(fd, pieces);
      stream->Release(n);
      taken += n;
      if (!sent) {
        why = "the caller went away";
        break;
      }
    }
    if (!why.empty()) break;
    if (req.capture.count > 0 && taken >= static_cast<std::uint64_t>(req.capture.count))
      why = "count reached";
    else if (req.capture.seconds > 0 && Clock::now() >= deadline)
      why = "time is up";
    if (!why.empty()) break;
  }
  std::string counts = std::to_string(taken) + " packets captured, " +
                       std::to_string(stream->dropped()) + " dropped";
  stream.reset();  // the data path stops copying before anything else
  if (why == "the caller went away") {
    logging::Infof("Packet capture ended: the caller went away (%s)\n", counts);
    return;
  }
  std::string done = counts + " (" + why + ")";
  logging::Infof("Packet capture ended: %s\n", done);
  SendFrame(fd, FrameKind::kDone, done);
}

void SendBundle(int fd, ControlNode& node, bool anonymize) {
  std::string bytes = node.DebugBundle(anonymize);
  for (std::size_t off = 0; off < bytes.size(); off += kBundleChunk)
    if (!SendFrame(fd, FrameKind::kData, std::string_view(bytes).substr(off, kBundleChunk)))
      return;
  SendFrame(fd, FrameKind::kDone, "bundle of " + std::to_string(bytes.size()) + " bytes");
}

}  // namespace

std::optional<ControlRequest> ParseControlRequest(std::string_view line, std::string* error) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) {
    *error = "the request is no JSON object";
    return std::nullopt;
  }
  const boost::json::object& o = v.as_object();
  ControlRequest r;
  if (!TextMember(o, "command", &r.command, error)) return std::nullopt;
  if (r.command == "capture") {
    CaptureRequest& c = r.capture;
    if (!IntegerMember(o, "count", 0, kMaxCount, &c.count, error) ||
        !IntegerMember(o, "seconds", 0, kMaxSeconds, &c.seconds, error) ||
        !IntegerMember(o, "port", -1, 65535, &c.port, error) ||
        !IntegerMember(o, "snaplen", 0, 65535, &c.snaplen, error) ||
        !TextMember(o, "peer", &c.peer, error) || !TextMember(o, "host", &c.host, error))
      return std::nullopt;
  } else if (r.command == "bundle") {
    if (const boost::json::value* a = o.if_contains("anonymize")) {
      if (!a->is_bool()) {
        *error = "\"anonymize\" must be true or false";
        return std::nullopt;
      }
      r.anonymize = a->as_bool();
    }
  } else {
    *error = "unknown command \"" + r.command.substr(0, 32) + "\"";
    return std::nullopt;
  }
  return r;
}

void ServeControlConnection(int fd, ControlNode& node, const ControlSocketOptions& options,
                            const std::atomic<bool>& stopping) {
  timeval tv{};
  tv.tv_sec = options.writeTimeout.count() / 1000;
  tv.tv_usec = (options.writeTimeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string line, error;
  if (!ReadRequestLine(fd, options.requestTimeout, &line)) {
    SendFrame(fd, FrameKind::kError, "no complete request line");
    return;
  }
  std::optional<ControlRequest> req = ParseControlRequest(line, &error);
  if (!req) {
    SendFrame(fd, FrameKind::kError, error);
    return;
  }
  if (req->command == "capture")
    RunCapture(fd, node, *req, options, stopping);
  else
    SendBundle(fd, node, req->anonymize);
}

}  // namespace veltrane::web
