// The data path's containers: the ring behind every packet queue, and the buffer pool's cap,
// batch hand-out and back-pressure wait.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "wireguard/buffers.h"
#include "wireguard/queue.h"

namespace veltrane::wg {
namespace {

TEST(Ring, KeepsFifoOrderAcrossWrapAroundAndGrowth) {
  Ring<int> r(4);
  int next_in = 0, next_out = 0;
  // Fill and drain by different amounts so the head walks around the storage, growing past
  // the reserved capacity on the way.
  for (int round : {3, 4, 2, 7, 1, 9, 5}) {
    for (int i = 0; i < round; ++i) r.push_back(next_in++);
    for (int i = 0; i < round - 1; ++i) {
      ASSERT_EQ(r.front(), next_out);
      ASSERT_EQ(r.pop_front(), next_out++);
    }
    ASSERT_EQ(r.size(), static_cast<size_t>(next_in - next_out));
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], next_out + static_cast<int>(i));
  }
  EXPECT_GE(r.capacity(), 8u);
  r.clear();
  EXPECT_TRUE(r.empty());
}

TEST(BufferPool, HandsOutDistinctBuffersUpToItsCapAndWaitsForReturns) {
  BufferPool pool(1500, 100);
  EXPECT_EQ(pool.buffer_size() % 64, 0u);
  EXPECT_GE(pool.buffer_size(), 1500u);
  std::vector<uint8_t*> held(70);
  EXPECT_EQ(pool.GetMany(held), 70u);
  std::vector<uint8_t*> more(70);
  EXPECT_EQ(pool.GetMany(more), 30u) << "the cap counts what is in use";
  EXPECT_EQ(pool.allocated(), 100u);
  std::set<uint8_t*> distinct(held.begin(), held.end());
  distinct.insert(more.begin(), more.begin() + 30);
  EXPECT_EQ(distinct.size(), 100u);
  for (uint8_t* b : distinct)  // no two buffers overlap
    if (auto it = distinct.upper_bound(b); it != distinct.end())
      EXPECT_GE(static_cast<size_t>(*it - b), pool.buffer_size());

  // Exhausted: a waiting call gives up after its wait, or takes a buffer put back meanwhile.
  uint8_t* one = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.GetMany(std::span(&one, 1), std::chrono::milliseconds(20)), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.Put(held[0]);
  });
  EXPECT_EQ(pool.GetMany(std::span(&one, 1), std::chrono::seconds(10)), 1u);
  giver.join();
  EXPECT_EQ(one, held[0]);

  // A batch returns its buffers with it.
  Batch* b = pool.GetBatch();
  for (size_t i = 1; i < 11; ++i) b->packets.push_back(PacketBuf{held[i]});
  pool.PutBatch(b);
  EXPECT_TRUE(b->packets.empty());
  std::vector<uint8_t*> again(20);
  EXPECT_EQ(pool.GetMany(again), 10u);
  EXPECT_EQ(pool.allocated(), 100u) << "recycled, not carved anew";
}

}  // namespace
}  // namespace veltrane::wg
