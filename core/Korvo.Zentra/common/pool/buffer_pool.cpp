#include "common/pool/buffer_pool.h"
#include "common/pool/free_pages.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zentra::common::pool {

namespace {

constexpr std::size_t ClassSize(int cls) { return kMinClassSize << cls; }

// How many idle blocks of a class one thread keeps before handing half back:
// about 256 KiB per class, between 4 and 64 blocks.
constexpr std::size_t CacheLimit(int cls) {
  return std::clamp<std::size_t>((256 * 1024) / ClassSize(cls), 4, 64);
}

// How many idle blocks of a class the shared list keeps: about 4 MiB per
// class, at least 16 blocks. Blocks beyond go back to the C library, so the
// pool shrinks after a burst of connections has ended.
constexpr std::size_t SharedLimit(int cls) {
  return std::max<std::size_t>((4 * 1024 * 1024) / ClassSize(cls), 16);
}

std::byte* NewBlock(std::size_t size) {
  auto* p = static_cast<std::byte*>(::operator new(size));
  std::memset(p, 0, size);
  return p;
}

void FreeBlock(std::byte* p) { ::operator delete(p); }

// Freed blocks of a burst lie between live allocations, where the C library
// keeps the pages; after every 16 MiB given back the free pages are returned
// to the system.
void FreeSurplus(std::vector<std::byte*>& blocks, std::size_t size) {
  static std::atomic<std::size_t> since_trim{0};
  for (auto* p : blocks) FreeBlock(p);
  const std::size_t freed = blocks.size() * size;
  blocks.clear();
  constexpr std::size_t kTrimEvery = 16 * 1024 * 1024;
  if (since_trim.fetch_add(freed, std::memory_order_relaxed) + freed >= kTrimEvery) {
    since_trim.store(0, std::memory_order_relaxed);
    ReturnFreePages();
  }
}

// The free lists of one allocator. Thread caches hold a reference to it, so
// it outlives the allocator until the last thread that used it lets go.
struct State {
  struct List {
    std::mutex mu;
    std::vector<std::byte*> free;
  };
  std::array<List, kClassCount> lists;

  ~State() {
    for (auto& l : lists)
      for (auto* p : l.free) FreeBlock(p);
  }
};

// Per-thread idle blocks, for the one allocator the thread used first (in
// practice the global one); other allocators go to their shared lists.
struct ThreadCache {
  std::shared_ptr<State> owner;
  std::array<std::vector<std::byte*>, kClassCount> blocks;

  ~ThreadCache() {
    if (!owner) return;
    for (int c = 0; c < kClassCount; ++c) {
      auto& l = owner->lists[c];
      std::lock_guard lock(l.mu);
      l.free.insert(l.free.end(), blocks[c].begin(), blocks[c].end());
    }
  }
};

thread_local ThreadCache tcache;

class DefaultAllocator final : public Allocator {
 public:
  DefaultAllocator() : state_(std::make_shared<State>()) {}

  Buffer Get(std::ptrdiff_t size) override {
    if (size < 0) {
      std::fputs("alloc.Get: len out of range\n", stderr);
      std::abort();
    }
    auto n = static_cast<std::size_t>(size);
    if (n == 0) return {};
    if (n > kMaxClassSize) return {NewBlock(n), n, n};
    int cls = n <= kMinClassSize ? 0 : msb(n) - 6 + ((n & (n - 1)) != 0 ? 1 : 0);
    return {Take(cls), n, ClassSize(cls)};
  }

  Result<void> Put(Buffer buf) override {
    std::size_t c = buf.cap;
    if (c == 0) return {};
    if (c > kMaxClassSize) {
      FreeBlock(buf.data);
      return {};
    }
    if ((c & (c - 1)) != 0) return Fail(Error("allocator Put() incorrect buffer size"));
    if (c < kMinClassSize) return {};  // not one of ours: forgotten, not freed
    Give(msb(c) - 6, buf.data);
    return {};
  }

 private:
  ThreadCache* Cache() {
    auto& tc = tcache;
    if (tc.owner.get() == state_.get()) return &tc;
    if (!tc.owner) {
      tc.owner = state_;
      return &tc;
    }
    return nullptr;
  }

  std::byte* Take(int cls) {
    auto& list = state_->lists[cls];
    if (ThreadCache* tc = Cache()) {
      auto& mine = tc->blocks[cls];
      if (mine.empty()) {
        std::lock_guard lock(list.mu);
        std::size_t n = std::min(list.free.size(), CacheLimit(cls) / 2);
        mine.insert(mine.end(), list.free.end() - static_cast<std::ptrdiff_t>(n), list.free.end());
        list.free.resize(list.free.size() - n);
      }
      if (!mine.empty()) {
        auto* p = mine.back();
        mine.pop_back();
        return p;
      }
      return NewBlock(ClassSize(cls));
    }
    {
      std::lock_guard lock(list.mu);
      if (!list.free.empty()) {
        auto* p = list.free.back();
        list.free.pop_back();
        return p;
      }
    }
    return NewBlock(ClassSize(cls));
  }

  void Give(int cls, std::byte* p) {
    auto& list = state_->lists[cls];
    if (ThreadCache* tc = Cache()) {
      auto& mine = tc->blocks[cls];
      if (mine.size() < CacheLimit(cls)) {
        mine.push_back(p);
        return;
      }
      // Full: hand the older half to the shared list, keep the newer half.
      std::size_t half = mine.size() / 2;
      std::vector<std::byte*> surplus;
      {
        std::lock_guard lock(list.mu);
        const std::size_t room = SharedLimit(cls) - std::min(SharedLimit(cls), list.free.size());
        const std::size_t kept = std::min(room, half);
        list.free.insert(list.free.end(), mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(kept));
        surplus.assign(mine.begin() + static_cast<std::ptrdiff_t>(kept), mine.begin() + static_cast<std::ptrdiff_t>(half));
      }
      mine.erase(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(half));
      mine.push_back(p);
      FreeSurplus(surplus, ClassSize(cls));
      return;
    }
    {
      std::lock_guard lock(list.mu);
      if (list.free.size() < SharedLimit(cls)) {
        list.free.push_back(p);
        return;
      }
    }
    FreeBlock(p);
  }

  std::shared_ptr<State> state_;

 public:
  // Frees the calling thread's cached blocks and the shared lists' idle ones.
  void ReleaseIdle() {
    if (ThreadCache* tc = Cache())
      for (int c = 0; c < kClassCount; ++c) {
        for (auto* p : tc->blocks[c]) FreeBlock(p);
        tc->blocks[c].clear();
      }
    for (auto& l : state_->lists) {
      std::vector<std::byte*> blocks;
      {
        std::lock_guard lock(l.mu);
        blocks.swap(l.free);
      }
      for (auto* p : blocks) FreeBlock(p);
    }
  }
};

struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<ByteBuffer>> idle;
};

// Idle scratch buffers kept, and the largest storage one may keep: a burst
// of connections or one huge header leaves no lasting pool behind.
constexpr std::size_t kIdleBuffers = 64;
constexpr std::size_t kIdleBufferCap = 64 * 1024;

DefaultAllocator& Global() {
  static auto* global = new DefaultAllocator;  // never destroyed: usable during exit
  return *global;
}

BufferPool& Buffers() {
  static auto* pool = new BufferPool;  // never destroyed: usable during exit
  return *pool;
}

}  // namespace

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& GlobalAllocator() { return Global(); }

void ReleaseIdle() {
  Global().ReleaseIdle();
  std::vector<std::unique_ptr<ByteBuffer>> idle;
  {
    std::lock_guard lock(Buffers().mu);
    idle.swap(Buffers().idle);
  }
}

std::size_t ByteBuffer::Read(std::span<std::byte> out) {
  std::size_t n = std::min(out.size(), Len());
  std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

std::unique_ptr<ByteBuffer> GetBuffer() {
  auto& pool = Buffers();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      auto b = std::move(pool.idle.back());
      pool.idle.pop_back();
      return b;
    }
  }
  return std::make_unique<ByteBuffer>();
}

void PutBuffer(std::unique_ptr<ByteBuffer> buf) {
  if (!buf || buf->Cap() > kIdleBufferCap) return;
  buf->Reset();
  auto& pool = Buffers();
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kIdleBuffers) pool.idle.push_back(std::move(buf));
}

}  // namespace zentra::common::pool
