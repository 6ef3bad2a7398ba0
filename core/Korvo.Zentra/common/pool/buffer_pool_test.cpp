/*
 * Pins down the pool's contract: how a request is rounded to a block capacity, which capacities
 * Put takes back, and when a returned block comes round again. Tests that need their own state
 * build an allocator, while the free functions Get, Put and GetBuffer work on state shared by the
 * whole process, so those tests either empty it first or use sizes picked for them. Reuse is
 * proved by comparing addresses or by finding bytes written earlier.
 */
#include "common/pool/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace zentra::common::pool {
namespace {

TEST(Pool, GetClasses) {
  struct Case {
    std::ptrdiff_t size;
    std::size_t cap;
  };
  // Capacities round up to a power of two from 64 to 65536, so 65 gives 128 and 32769 gives 65536.
  // Above that the capacity is the request itself: 65537 stays 65537.
  const Case cases[] = {{1, 64},       {64, 64},       {65, 128},      {128, 128},    {129, 256},
                        {1000, 1024},  {4096, 4096},   {4097, 8192},   {32769, 65536}, {65536, 65536},
                        {65537, 65537}, {100000, 100000}};
  auto alloc = NewAllocator();
  for (const auto& c : cases) {
    Buffer b = alloc->Get(c.size);
    EXPECT_EQ(b.size, static_cast<std::size_t>(c.size)) << c.size;
    EXPECT_EQ(b.cap, c.cap) << c.size;
    ASSERT_NE(b.data, nullptr);
    b.data[b.size - 1] = std::byte{1};  // the whole length is usable
    EXPECT_TRUE(alloc->Put(b)) << c.size;
  }
}

TEST(Pool, ZeroSize) {
  Buffer b = Get(0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.cap, 0u);
  EXPECT_TRUE(Put(b));
}

TEST(Pool, PutByCapacity) {
  alignas(64) static std::byte scratch[128];
  struct Case {
    std::size_t cap;
    std::string err;
  };
  // 100 and 96 are no powers of two and are refused. 32 and 1 are, and pass without an error
  // although no Get hands out less than 64.
  const Case cases[] = {{100, "allocator Put() incorrect buffer size"},
                        {96, "allocator Put() incorrect buffer size"},
                        {32, ""},
                        {1, ""}};
  auto alloc = NewAllocator();
  for (const auto& c : cases) {
    auto r = alloc->Put(Buffer{scratch, 0, c.cap});
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.cap;
  }
}

TEST(Pool, RecycledBlockKeepsBytes) {
  auto alloc = NewAllocator();
  Buffer a = alloc->Get(100);
  std::memset(a.data, 0xab, a.size);
  ASSERT_TRUE(alloc->Put(a));
  // 100 and 120 both round to 128, so the block just returned serves this request. Byte 99 is the
  // last one the fill wrote, and finding it shows that reuse does not clear memory.
  Buffer b = alloc->Get(120);
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(b.cap, 128u);
  EXPECT_EQ(b.data[99], std::byte{0xab});
  ASSERT_TRUE(alloc->Put(b));
}

TEST(Pool, FreshBlocksAreZeroed) {
  auto alloc = NewAllocator();
  Buffer b = alloc->Get(4096);
  for (std::size_t i = 0; i < b.size; ++i) ASSERT_EQ(b.data[i], std::byte{0});
  ASSERT_TRUE(alloc->Put(b));
}

TEST(Pool, ShorterViewOfBlockIsAccepted) {
  auto alloc = NewAllocator();
  Buffer b = alloc->Get(2000);
  // The view is 10 bytes long but must go back by its capacity of 2048, the block size that a
  // request for 1500 then draws from.
  ASSERT_TRUE(alloc->Put(b.Resized(10)));
  Buffer again = alloc->Get(1500);
  EXPECT_EQ(again.data, b.data);
  ASSERT_TRUE(alloc->Put(again));
}

TEST(Pool, NegativeSizeAborts) {
  EXPECT_DEATH(Get(-1), "alloc.Get: len out of range");
}

TEST(Pool, Msb) {
  EXPECT_EQ(msb(1), 0);
  EXPECT_EQ(msb(64), 6);
  // The index rounds down, so 65 answers 6 just as 64 does; picking the 128 block for 65 takes a
  // further step up.
  EXPECT_EQ(msb(65), 6);
  EXPECT_EQ(msb(65536), 16);
}

TEST(Pool, ManyThreadsAndCrossThreadPut) {
  // Blocks taken on one thread and put back on another end up reusable, and
  // an allocator can go away while threads still cache its blocks.
  auto alloc = NewAllocator();
  std::vector<Buffer> taken;
  for (int i = 0; i < 500; ++i) taken.push_back(alloc->Get(700));
  std::thread([&] {
    for (auto& b : taken) ASSERT_TRUE(alloc->Put(b));
  }).join();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Steps through 64, 128 and so on to 65536, so each thread visits all eleven pooled sizes.
        Buffer b = alloc->Get(64 << (i % 11));
        b.data[0] = std::byte{1};
        ASSERT_TRUE(alloc->Put(b));
      }
    });
  for (auto& t : threads) t.join();
  alloc.reset();
}

TEST(Pool, PooledBufferPutsBack) {
  std::byte* first;
  {
    PooledBuffer b(300);
    first = b.data();
    EXPECT_EQ(b.size(), 300u);
  }
  // 300 and 500 both need a 512 block, so the one released at the end of the scope above is
  // expected back.
  PooledBuffer again(500);
  EXPECT_EQ(again.data(), first);
}

// Blocks a thread left behind wait in the shared lists for other threads,
// until ReleaseIdle frees them: a fresh thread then gets fresh (zeroed)
// blocks, not the marked ones.
TEST(Pool, ReleaseIdleFreesWhatExitedThreadsLeft) {
  auto leave_marked = [] {
    std::thread([] {
      std::vector<Buffer> held;
      // Eight blocks are held together so that eight distinct ones go back, not one block eight
      // times.
      for (int i = 0; i < 8; ++i) {
        held.push_back(Get(16384));
        std::memset(held.back().data, 0xab, held.back().size);
      }
      for (auto& b : held) ASSERT_TRUE(Put(b));
    }).join();
  };
  auto first_byte_on_fresh_thread = [] {
    std::byte first{};
    // A new thread has nothing cached of its own, so its Get has to turn to the shared lists.
    std::thread([&] {
      Buffer b = Get(16384);
      first = b.data[0];
      ASSERT_TRUE(Put(b));
    }).join();
    return first;
  };
  leave_marked();
  EXPECT_EQ(first_byte_on_fresh_thread(), std::byte{0xab});
  leave_marked();
  ReleaseIdle();
  EXPECT_EQ(first_byte_on_fresh_thread(), std::byte{0});
}

TEST(ByteBuffer, PutBufferEmptiesButKeepsStorage) {
  auto b = GetBuffer();
  b->Write(std::string(1000, 'x'));
  b->WriteByte(7);
  EXPECT_EQ(b->Len(), 1001u);
  std::byte out[10];
  // Leaves 991 bytes unread, so the zero length seen after the round trip shows that PutBuffer
  // discards them.
  EXPECT_EQ(b->Read(out), 10u);
  EXPECT_EQ(b->Len(), 991u);
  ByteBuffer* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_TRUE(again->Bytes().empty());
  EXPECT_GE(again->Cap(), 1001u);
  PutBuffer(std::move(again));
}

TEST(ByteBuffer, PoolKeepsNoHugeOrSurplusBuffers) {
  // Buffers left by earlier tests would break the checks below, which take a capacity of 0 as the
  // sign of a new buffer.
  ReleaseIdle();
  auto huge = GetBuffer();
  huge->Write(std::string(1 << 20, 'x'));
  PutBuffer(std::move(huge));
  EXPECT_EQ(GetBuffer()->Cap(), 0u);  // dropped, not kept
  std::vector<std::unique_ptr<ByteBuffer>> many(100);
  for (auto& b : many) {
    b = GetBuffer();
    b->Write("x");
  }
  for (auto& b : many) PutBuffer(std::move(b));
  // All 100 are held while counting, so no kept buffer is counted twice. The pool retained 64, and
  // the other 36 arrive new with no storage.
  std::size_t kept = 0;
  for (auto& b : many) {
    b = GetBuffer();
    kept += b->Cap() != 0 ? 1 : 0;
  }
  EXPECT_EQ(kept, 64u);
  for (auto& b : many) PutBuffer(std::move(b));
  ReleaseIdle();
  EXPECT_EQ(GetBuffer()->Cap(), 0u);
}

}  // namespace
}  // namespace zentra::common::pool
