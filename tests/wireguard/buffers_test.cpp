// The data path's containers: the ring behind every packet queue, and the buffer pool's cap,
// batch hand-out and back-pressure wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

TEST(BufferPool, ResizeReleasesOldBuffersAsTheyComeBackWithinTheSameCap) {
  BufferPool pool(1500, 130);
  const size_t small = pool.buffer_size();
  std::vector<uint8_t*> in_use(100);
  ASSERT_EQ(pool.GetMany(in_use), 100u);  // two slabs: 64 + 36, all in use
  pool.Put(in_use.back());                // one free buffer of the old size
  in_use.pop_back();

  pool.Resize(9000);
  size_t got_size = 0;
  std::vector<uint8_t*> big(40);
  EXPECT_EQ(pool.GetMany(big, {}, &got_size), 31u) << "99 old ones still count against the cap of 130";
  EXPECT_EQ(got_size, pool.buffer_size());
  EXPECT_GE(got_size, 9000u);
  EXPECT_GT(got_size, small);
  for (size_t i = 0; i < 31; ++i) std::memset(big[i], 0xab, got_size);  // whole buffers are writable

  // Old buffers coming back are released, not handed out again; a slab goes with its last one.
  EXPECT_EQ(pool.retired_slabs(), 2u);
  for (size_t i = 64; i < in_use.size(); ++i) pool.Put(in_use[i]);
  EXPECT_EQ(pool.retired_slabs(), 1u);
  Batch* b = pool.GetBatch();
  for (size_t i = 0; i < 64; ++i) b->packets.push_back(PacketBuf{in_use[i]});
  pool.PutBatch(b);
  EXPECT_EQ(pool.retired_slabs(), 0u);
  EXPECT_EQ(pool.allocated(), 31u);
  std::vector<uint8_t*> more(200);
  EXPECT_EQ(pool.GetMany(more, {}, &got_size), 99u) << "the cap is free again, for buffers of the new size";
  std::set<uint8_t*> distinct(more.begin(), more.begin() + 99);
  distinct.insert(big.begin(), big.begin() + 31);
  EXPECT_EQ(distinct.size(), 130u);

  // Back down: the large buffers in use are released as they return.
  pool.Resize(1500);
  EXPECT_EQ(pool.buffer_size(), small);
  for (size_t i = 0; i < 99; ++i) pool.Put(more[i]);
  for (size_t i = 0; i < 31; ++i) pool.Put(big[i]);
  EXPECT_EQ(pool.allocated(), 0u);
  EXPECT_EQ(pool.retired_slabs(), 0u);
}

}  // namespace
}  // namespace veltrane::wg
