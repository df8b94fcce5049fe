#include "ctl/frame_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace veltrane::ctl {
namespace {
constexpr std::size_t kHeaderSize = web::kFrameHeaderSize;
// Room for two of the longest frames: a read rarely has to stop short of what the socket holds.
constexpr std::size_t kBufferSize = 2 * (kHeaderSize + web::kControlFrameLimit);
}  // namespace

FrameReader::FrameReader(int fd, const volatile std::sig_atomic_t& interrupted)
    : fd_(fd), interrupted_(interrupted), buf_(kBufferSize) {}

FrameReader::Result FrameReader::Next(web::FrameKind* kind, std::string_view* payload) {
  for (;;) {
    std::size_t have = end_ - begin_, need = kHeaderSize;
    if (have >= kHeaderSize) {
      std::uint32_t len = web::FrameLength(reinterpret_cast<const unsigned char*>(&buf_[begin_]));
      if (len > web::kControlFrameLimit) return Result::kOversized;
      need += len;
      if (have >= need) {
        *kind = static_cast<web::FrameKind>(buf_[begin_]);
        *payload = std::string_view(&buf_[begin_ + kHeaderSize], len);
        begin_ += need;
        return Result::kFrame;
      }
    }
    // The frame does not fit behind what came before it: move its start to the front.
    if (begin_ + need > buf_.size() || begin_ == end_) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    if (!Fill()) return interrupted_ ? Result::kInterrupted : Result::kEnd;
  }
}

bool FrameReader::Fill() {
  for (;;) {
    if (interrupted_) return false;
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 200);
  }
}

}  // namespace veltrane::ctl
