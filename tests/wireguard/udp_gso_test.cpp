// The arithmetic of UDP segmentation offload: how a send batch is grouped into UDP_SEGMENT
// messages, and how a UDP_GRO message is cut back into datagrams.
#include <gtest/gtest.h>

#include <vector>

#include "wireguard/udp_gso.h"

namespace veltrane::wg {
namespace {

struct RunCase {
  const char* name;
  std::vector<size_t> sizes;
  size_t max_segments;
  size_t max_bytes;
  std::vector<std::pair<size_t, size_t>> runs;  // (first, count)
};

TEST(PlanGsoRuns, GroupsEqualSizesUpToTheCaps) {
  const std::vector<size_t> sixty_six(66, 100);
  const std::vector<RunCase> cases = {
      {"empty batch", {}, 64, kMaxGsoBytes, {}},
      {"one datagram", {148}, 64, kMaxGsoBytes, {{0, 1}}},
      {"equal sizes", {148, 148, 148, 148}, 64, kMaxGsoBytes, {{0, 4}}},
      {"a shorter last closes the run", {148, 148, 96}, 64, kMaxGsoBytes, {{0, 3}}},
      {"a shorter one in the middle ends the run there", {148, 96, 148, 148}, 64, kMaxGsoBytes,
       {{0, 2}, {2, 2}}},
      {"a longer one starts a new run", {96, 96, 148, 148}, 64, kMaxGsoBytes, {{0, 2}, {2, 2}}},
      {"two shorter in a row", {148, 96, 96}, 64, kMaxGsoBytes, {{0, 2}, {2, 1}}},
      {"segment cap", sixty_six, 64, kMaxGsoBytes, {{0, 64}, {64, 2}}},
      {"segment cap of one turns segmentation off", {148, 148, 148}, 1, kMaxGsoBytes,
       {{0, 1}, {1, 1}, {2, 1}}},
      {"byte cap: 1000-byte datagrams, 65 of them fit in 65487 bytes",
       std::vector<size_t>(70, 1000), 128, kMaxGsoBytes, {{0, 65}, {65, 5}}},
      {"byte cap reached exactly", {300, 300, 300, 300}, 64, 900, {{0, 3}, {3, 1}}},
      {"a shorter last that would pass the byte cap waits", {300, 300, 200}, 64, 700,
       {{0, 2}, {2, 1}}},
      {"an empty datagram travels alone", {148, 0, 148}, 64, kMaxGsoBytes,
       {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const RunCase& c : cases) {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<std::span<const uint8_t>> datagrams;
    for (size_t s : c.sizes) storage.emplace_back(s);
    for (auto& d : storage) datagrams.emplace_back(d);
    std::vector<GsoRun> runs{{9, 9, 9, 9}};  // stale content must go
    PlanGsoRuns(datagrams, &runs, c.max_segments, c.max_bytes);
    ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
    size_t covered = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].first, c.runs[i].first) << c.name << " run " << i;
      EXPECT_EQ(runs[i].count, c.runs[i].second) << c.name << " run " << i;
      EXPECT_EQ(runs[i].segment, c.sizes[runs[i].first]) << c.name << " run " << i;
      size_t bytes = 0;
      for (size_t k = 0; k < runs[i].count; ++k) bytes += c.sizes[runs[i].first + k];
      EXPECT_EQ(runs[i].bytes, bytes) << c.name << " run " << i;
      EXPECT_LE(runs[i].bytes, std::max(c.max_bytes, runs[i].segment)) << c.name;
      covered += runs[i].count;
    }
    EXPECT_EQ(covered, c.sizes.size()) << c.name << ": every datagram in exactly one run";
  }
}

TEST(PlanGsoRuns, KernelLimitsFitOneIpPacket) {
  // The default caps must keep every message under the IPv6 payload limit and the kernel's
  // segment limit.
  EXPECT_LE(kMaxGsoBytes + 8 + 40, 65535u);
  EXPECT_LE(kMaxGsoSegments, 64u);
  EXPECT_GE(kGroBufferSize, 65535u);
}

TEST(GroCut, CutsAMessageBySegmentSize) {
  struct Case {
    const char* name;
    size_t total, segment;
    std::vector<size_t> lengths;
  };
  const std::vector<Case> cases = {
      {"no UDP_GRO control message: one datagram", 1452, 0, {1452}},
      {"segment size equal to the message", 1452, 1452, {1452}},
      {"segment size larger than the message", 500, 1452, {500}},
      {"exact multiple", 4356, 1452, {1452, 1452, 1452}},
      {"short last segment", 3000, 1452, {1452, 1452, 96}},
      {"last segment of one byte", 2905, 1452, {1452, 1452, 1}},
      {"full 64 KiB message", 65535, 1452, std::vector<size_t>(45, 1452)},
      {"empty datagram", 0, 0, {0}},
  };
  for (const Case& c : cases) {
    GroCut cut{c.total, c.segment};
    std::vector<size_t> lengths = c.lengths;
    if (c.total == 65535) lengths.push_back(65535 - 45 * 1452);
    ASSERT_EQ(cut.count(), lengths.size()) << c.name;
    size_t expected_offset = 0;
    for (size_t k = 0; k < cut.count(); ++k) {
      EXPECT_EQ(cut.offset(k), expected_offset) << c.name << " segment " << k;
      EXPECT_EQ(cut.length(k), lengths[k]) << c.name << " segment " << k;
      expected_offset += lengths[k];
    }
    EXPECT_EQ(expected_offset, c.total) << c.name << ": the segments cover the message";
  }
}

}  // namespace
}  // namespace veltrane::wg
