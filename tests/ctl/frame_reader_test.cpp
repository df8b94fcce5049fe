// veltranectl's reader of the control socket's frames: frames that arrive split at any byte,
// many in one read, longer than half its buffer, come out whole and in order; a stream that
// ends inside a frame, an oversized frame and an interrupt each end the reading.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ctl/frame_reader.h"

namespace veltrane::ctl {
namespace {
using web::FrameKind;

struct SocketPair {
  int daemon = -1, ctl = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    daemon = fds[0], ctl = fds[1];
  }
  ~SocketPair() {
    if (daemon >= 0) ::close(daemon);
    ::close(ctl);
  }
  void CloseDaemon() {
    ::close(daemon);
    daemon = -1;
  }
};

// Writes bytes in pieces of the given sizes (the last repeats), from a thread of its own so that
// a stream longer than the socket's buffer does not block the test.
std::thread Writer(int fd, std::string bytes, std::vector<size_t> pieces) {
  return std::thread([fd, bytes = std::move(bytes), pieces = std::move(pieces)] {
    size_t at = 0, k = 0;
    while (at < bytes.size()) {
      size_t n = std::min(pieces[std::min(k++, pieces.size() - 1)], bytes.size() - at);
      if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      at += n;
    }
  });
}

TEST(CaptureFrameReader, FramesComeOutWholeWhateverTheReadsCut) {
  // A started frame, packet frames of every size up to the limit, the last line.
  std::vector<std::pair<FrameKind, std::string>> sent = {{FrameKind::kStarted, "2048"}};
  for (size_t len : {0ul, 1ul, 4ul, 5ul, 700ul, 65536ul, web::kControlFrameLimit, 3ul,
                     web::kControlFrameLimit - 1, 100000ul})
    sent.emplace_back(FrameKind::kPackets, std::string(len, static_cast<char>('a' + len % 26)));
  sent.emplace_back(FrameKind::kDone, "12 packets captured, 0 dropped (count reached)");
  std::string stream;
  for (auto& [kind, payload] : sent) stream += web::EncodeFrame(kind, payload);

  // Pieces of these sizes, the last one repeating: a byte at a time through the first frames'
  // headers, odd sizes, the whole stream at once, and a piece that ends a byte into a header.
  const std::vector<std::vector<size_t>> cuts = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4096},
                                                 {2, 3, 7, 8191},
                                                 {stream.size()},
                                                 {6, web::kControlFrameLimit + 3, 4099}};
  for (const auto& pieces : cuts) {
    SocketPair s;
    volatile std::sig_atomic_t interrupted = 0;
    std::thread w = Writer(s.daemon, stream, pieces);
    FrameReader reader(s.ctl, interrupted);
    for (size_t i = 0; i < sent.size(); ++i) {
      FrameKind kind{};
      std::string_view payload;
      ASSERT_EQ(reader.Next(&kind, &payload), FrameReader::Result::kFrame) << "frame " << i;
      EXPECT_EQ(kind, sent[i].first) << "frame " << i;
      EXPECT_TRUE(payload == sent[i].second) << "frame " << i << " of " << payload.size() << " bytes";
    }
    w.join();
    s.CloseDaemon();
    FrameKind kind{};
    std::string_view payload;
    EXPECT_EQ(reader.Next(&kind, &payload), FrameReader::Result::kEnd);
  }
}

TEST(CaptureFrameReader, EndsOnACutFrameAnOversizedOneOrAnInterrupt) {
  FrameKind kind{};
  std::string_view payload;
  {
    SocketPair s;
    volatile std::sig_atomic_t interrupted = 0;
    std::string cut = web::EncodeFrame(FrameKind::kPackets, std::string(100, 'x'));
    cut.resize(50);
    ASSERT_EQ(::send(s.daemon, cut.data(), cut.size(), 0), 50);
    s.CloseDaemon();
    FrameReader reader(s.ctl, interrupted);
    EXPECT_EQ(reader.Next(&kind, &payload), FrameReader::Result::kEnd) << "a frame cut short";
  }
  {
    SocketPair s;
    volatile std::sig_atomic_t interrupted = 0;
    std::string header = web::EncodeFrame(FrameKind::kPackets, "");
    header[1] = 0x7f;  // some 2 GB announced
    ASSERT_EQ(::send(s.daemon, header.data(), header.size(), 0), 5);
    FrameReader reader(s.ctl, interrupted);
    EXPECT_EQ(reader.Next(&kind, &payload), FrameReader::Result::kOversized);
  }
  {
    SocketPair s;  // the daemon stays silent
    volatile std::sig_atomic_t interrupted = 0;
    FrameReader reader(s.ctl, interrupted);
    interrupted = 1;  // SIGINT: a signal handler sets it (the program's own test sends one)
    EXPECT_EQ(reader.Next(&kind, &payload), FrameReader::Result::kInterrupted);
  }
}

}  // namespace
}  // namespace veltrane::ctl
