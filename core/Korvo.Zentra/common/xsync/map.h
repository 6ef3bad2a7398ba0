#pragma once
// A concurrent hash map: lock-free reads, one bucket-chain lock per change, and
// a table that grows and shrinks by itself (rebuilt with a fresh hash seed at
// each resize). A default-constructed map is empty and usable; its first
// operation builds the first table.
//
// Buckets hold five slots and a tag word (one byte per slot: 0x80 empty, else
// the low 7 bits of the key's hash), so a lookup compares the five tags at once
// and keys only where a tag matches. Entries are immutable: an update stores a
// new entry. Entries are reference counted, so a reader that loaded one keeps
// it alive however the map changes meanwhile. A slot is one word (the entry's
// address and a busy bit a reader holds while it takes a count), so no plain
// field is read by a reader while a writer may write it.
//
// A thread looking at a table counts itself in on its stripe of a process-wide
// set of counters (one cache line each), and a table a resize replaced is freed
// only once every stripe has been seen at zero since. So an operation writes
// no line that the other threads' operations write too (a shared count on the
// table did, and made every look-up a cache miss on the other cores).

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "common/xsync/readers.h"

namespace zentra::common::xsync {

/// What a compute function asks for.
enum class ComputeOp { kCancel = 0, kUpdate = 1, kDelete = 2 };

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() { delete table_.load(std::memory_order_relaxed); }

  /// The value stored under `key`, if any. Takes no lock.
  std::optional<V> Load(const K& key) const {
    detail::Reading reading;
    const Table* t = Current();
    const std::uint64_t h = HashOf(*t, key);
    const std::uint8_t tag = h & 0x7F;
    for (const Bucket* b = &t->buckets[Index(*t, h)]; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      for (std::uint64_t m = Matches(b->meta.load(std::memory_order_acquire), tag); m != 0; m &= m - 1) {
        const EntryRef e = b->entries[FirstMarked(m)].Take();
        if (e && e->key == key) return e->value;
      }
    }
    return std::nullopt;
  }

  /// Inserts or replaces.
  void Store(const K& key, V value) {
    Compute(key, LoadMode::kNone, [&](const V*) { return std::pair{std::move(value), ComputeOp::kUpdate}; });
  }

  /// The stored value and true, or `value` (now stored) and false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return LoadOrStoreFn(key, [&]() { return std::move(value); });
  }

  /// As `LoadOrStore`, the value made by `maker` only when the key is absent,
  /// under the chain's lock, at most once per call. The maker must not use
  /// this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& maker) {
    return Compute(key, LoadMode::kLoadOrCompute, [&](const V* old) {
      if (old != nullptr) return std::pair{*old, ComputeOp::kCancel};
      return std::pair{V(maker()), ComputeOp::kUpdate};
    });
  }

  /// Removes the key; the removed value, or none when it was absent (then no
  /// lock is taken).
  std::optional<V> LoadAndDelete(const K& key) {
    auto [v, loaded] = Compute(key, LoadMode::kLoadAndDelete, [](const V* old) {
      return std::pair{old != nullptr ? *old : V{}, ComputeOp::kDelete};
    });
    if (!loaded) return std::nullopt;
    return std::move(v);
  }

  void Delete(const K& key) { (void)LoadAndDelete(key); }

  /// Removes the key when `pred(value)` holds, in one step with the look-up;
  /// whether it was removed.
  template <class P>
  bool DeleteIf(const K& key, P&& pred) {
    bool deleted = false;
    (void)Compute(key, LoadMode::kLoadAndDelete, [&](const V* old) {
      if (old != nullptr && pred(*old)) {
        deleted = true;
        return std::pair{*old, ComputeOp::kDelete};
      }
      return std::pair{old != nullptr ? *old : V{}, ComputeOp::kCancel};
    });
    return deleted;
  }

  /// Calls `fn(key, value)` for the entries until it returns false. `fn` runs
  /// with no lock held and may use the map; each chain is seen as it was when
  /// it was collected, and no entry is reported twice.
  template <class F>
  void Range(F&& fn) const {
    detail::Reading reading;
    const Table* t = Current();
    std::vector<EntryRef> batch;
    batch.reserve(80);
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket& root = t->buckets[i];
      {
        std::lock_guard lock(root.mu);
        for (const Bucket* b = &root; b != nullptr; b = b->next.load(std::memory_order_acquire))
          for (const auto& slot : b->entries)
            if (const Entry* e = slot.Peek()) batch.push_back(EntryRef::Share(e));
      }
      for (auto& e : batch) {
        if (!fn(e->key, e->value)) return;
        e = EntryRef{};
      }
      batch.clear();
    }
  }

  /// The number of entries (exact while no change is under way).
  std::size_t Size() const {
    detail::Reading reading;
    return static_cast<std::size_t>(Current()->SumSize());
  }

  /// Removes every entry and returns to the smallest table. A change that held
  /// its chain's lock when the clear began may land in the dropped table.
  void Clear() { Resize(Hint::kClear); }

  /// The current number of root buckets (for tests and statistics).
  std::size_t BucketCount() const {
    detail::Reading reading;
    return Current()->len;
  }

 private:
  static constexpr int kSlots = 5;
  static constexpr std::size_t kMinTableLen = 32;
  static constexpr std::uint64_t kEmptyMeta = 0x8080808080808080ULL;
  static constexpr std::uint64_t kEmptySlots = 0x8080808080ULL;  // top bits of the five slot bytes
  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

  struct Entry {
    K key;
    V value;
    mutable std::atomic<std::uint32_t> owners{1};  // the slots and readers holding it
  };

  // One owner's count on an entry; the last one gone frees it.
  class EntryRef {
   public:
    EntryRef() = default;
    explicit EntryRef(const Entry* e) : e_(e) {}  // takes over a count already made
    EntryRef(EntryRef&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
    EntryRef& operator=(EntryRef&& o) noexcept {
      if (this != &o) {
        Drop();
        e_ = std::exchange(o.e_, nullptr);
      }
      return *this;
    }
    ~EntryRef() { Drop(); }
    /// A further count on `e`, which the caller knows to be held meanwhile.
    static EntryRef Share(const Entry* e) {
      if (e != nullptr) e->owners.fetch_add(1, std::memory_order_relaxed);
      return EntryRef(e);
    }
    const Entry* operator->() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }
    const Entry* Release() { return std::exchange(e_, nullptr); }

   private:
    void Drop() {
      if (e_ != nullptr && e_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e_;
    }
    const Entry* e_ = nullptr;
  };

  // A bucket slot: the entry's address, with bit 0 set while a reader takes a
  // count on it. Only a holder of the chain's lock changes the address, and it
  // waits for the bit, so the entry a reader found stays in the slot (and
  // alive) until the reader has its count.
  class Slot {
   public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { EntryRef{Peek()}; }

    /// A count on the entry held, from any thread.
    EntryRef Take() const {
      std::uintptr_t w = word_.load(std::memory_order_relaxed);
      for (int spins = 0;; ++spins) {
        if (w == 0) return {};
        if (!(w & kBusy) &&
            word_.compare_exchange_weak(w, w | kBusy, std::memory_order_acquire, std::memory_order_relaxed))
          break;
        if (w & kBusy) {
          Relax(spins);
          w = word_.load(std::memory_order_relaxed);
        }
      }
      EntryRef out = EntryRef::Share(reinterpret_cast<const Entry*>(w));
      // Release: the count is ordered before the count a replacement gives back.
      word_.store(w, std::memory_order_release);
      return out;
    }
    /// The entry held, for a holder of the chain's lock (or of an unpublished table).
    const Entry* Peek() const { return reinterpret_cast<const Entry*>(word_.load(std::memory_order_relaxed) & ~kBusy); }
    /// Puts `e` in the slot and hands back the entry it held; for a holder of
    /// the chain's lock (or of an unpublished table).
    EntryRef Exchange(EntryRef e) {
      const auto fresh = reinterpret_cast<std::uintptr_t>(e.Release());
      std::uintptr_t w = word_.load(std::memory_order_relaxed) & ~kBusy;
      for (int spins = 0;
           !word_.compare_exchange_weak(w, fresh, std::memory_order_acq_rel, std::memory_order_relaxed); ++spins) {
        if (w & kBusy) Relax(spins);
        w &= ~kBusy;
      }
      return EntryRef(reinterpret_cast<const Entry*>(w));
    }

   private:
    static constexpr std::uintptr_t kBusy = 1;
    static void Relax(int spins) {
      if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
      } else {
        std::this_thread::yield();  // the reader holding the bit was preempted
      }
    }
    mutable std::atomic<std::uintptr_t> word_{0};
  };

  struct Bucket {
    std::atomic<std::uint64_t> meta{kEmptyMeta};
    Slot entries[kSlots];
    std::atomic<Bucket*> next{nullptr};  // owned by the table
    std::mutex mu;                       // locked on root buckets only
  };

  struct alignas(64) Stripe {
    std::atomic<std::int64_t> c{0};
  };

  struct Table {
    explicit Table(std::size_t n)
        : buckets(new Bucket[n]), len(n), stripe_count(std::clamp<std::size_t>(n / 1024, 8, 32)),
          stripes(new Stripe[stripe_count]), seed(MakeSeed()) {}
    ~Table() {
      for (std::size_t i = 0; i < len; ++i) {
        Bucket* b = buckets[i].next.load(std::memory_order_relaxed);
        while (b != nullptr) {
          Bucket* next = b->next.load(std::memory_order_relaxed);
          delete b;
          b = next;
        }
      }
    }
    // Counted on the calling thread's stripe, which the other threads seldom write.
    void AddSize(std::int64_t d) { stripes[detail::OwnStripe() & (stripe_count - 1)].c.fetch_add(d, std::memory_order_relaxed); }
    std::int64_t SumSize() const {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < stripe_count; ++i) sum += stripes[i].c.load(std::memory_order_relaxed);
      return sum;
    }
    std::unique_ptr<Bucket[]> buckets;
    std::size_t len;
    std::size_t stripe_count;
    std::unique_ptr<Stripe[]> stripes;
    std::uint64_t seed;
  };

  enum class LoadMode { kNone, kLoadOrCompute, kLoadAndDelete };
  enum class Hint { kGrow, kShrink, kClear };

  static std::uint64_t MakeSeed() {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    std::uint64_t s;
    do s = rng(); while (s == 0);
    return s;
  }
  static std::uint64_t HashOf(const Table& t, const K& key) {
    // splitmix64 finaliser over the key's hash and the table's seed.
    std::uint64_t z = static_cast<std::uint64_t>(Hash{}(key)) ^ t.seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  static std::size_t Index(const Table& t, std::uint64_t h) { return (h >> 7) & (t.len - 1); }
  static std::uint64_t MarkZeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kEmptyMeta; }
  static std::uint64_t Matches(std::uint64_t meta, std::uint8_t tag) {
    return MarkZeroBytes(meta ^ (kOnes * tag)) & kEmptySlots;
  }
  static int FirstMarked(std::uint64_t m) { return std::countr_zero(m) / 8; }
  static std::uint64_t SetByte(std::uint64_t w, std::uint8_t b, int i) {
    const int shift = i * 8;
    return (w & ~(std::uint64_t{0xFF} << shift)) | (std::uint64_t{b} << shift);
  }

  // The table; the caller is counted in (or is the resizer).
  Table* Current() const {
    if (Table* t = table_.load(std::memory_order_seq_cst); t != nullptr) return t;
    auto* fresh = new Table(kMinTableLen);
    Table* none = nullptr;
    if (table_.compare_exchange_strong(none, fresh, std::memory_order_seq_cst)) return fresh;
    delete fresh;
    return none;
  }

  // The one engine behind the changing operations. `fn(old or null)` gives the
  // new value and what to do. Returns the old value and true when the key was
  // present, else the computed value and false. A resize runs with the thread
  // counted out, so that the table it replaces can be freed at once.
  template <class F>
  std::pair<V, bool> Compute(const K& key, LoadMode mode, F&& fn) {
    for (;;) {
      Then then = Then::kNothing;
      auto out = ComputeOnce(key, mode, fn, then);
      switch (then) {
        case Then::kNothing:
          if (reclaim_.load(std::memory_order_relaxed)) TryReclaim();
          break;
        case Then::kWait:
          WaitForResize();
          break;
        case Then::kGrow:
          Resize(Hint::kGrow);
          break;
        case Then::kShrink:
          Resize(Hint::kShrink);
          break;
      }
      if (out) return std::move(*out);
    }
  }

  enum class Then { kNothing, kWait, kGrow, kShrink };

  // One try of `Compute`: none when the table changed under it (then `then`
  // says what to do before the next try), else the result (and `then` may ask
  // for a shrink).
  template <class F>
  std::optional<std::pair<V, bool>> ComputeOnce(const K& key, LoadMode mode, F& fn, Then& then) {
    detail::Reading reading;
    Table* t = Current();
    const std::uint64_t h = HashOf(*t, key);
    const std::size_t root_index = Index(*t, h);
    const std::uint8_t tag = h & 0x7F;
    Bucket& root = t->buckets[root_index];

    if (mode != LoadMode::kNone) {
      bool found = false;
      for (const Bucket* b = &root; b != nullptr && !found; b = b->next.load(std::memory_order_acquire)) {
        for (std::uint64_t m = Matches(b->meta.load(std::memory_order_acquire), tag); m != 0; m &= m - 1) {
          const EntryRef e = b->entries[FirstMarked(m)].Take();
          if (e && e->key == key) {
            if (mode == LoadMode::kLoadOrCompute) return std::pair<V, bool>{e->value, true};
            found = true;
            break;
          }
        }
      }
      if (!found && mode == LoadMode::kLoadAndDelete) return std::pair<V, bool>{V{}, false};
    }

    std::unique_lock lock(root.mu);
    if (resizing_.load(std::memory_order_acquire)) {
      then = Then::kWait;
      return std::nullopt;
    }
    if (table_.load(std::memory_order_acquire) != t) return std::nullopt;

    Bucket* free_bucket = nullptr;
    int free_slot = 0;
    Bucket* last = &root;
    for (Bucket* b = &root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      const std::uint64_t meta = b->meta.load(std::memory_order_relaxed);
      for (std::uint64_t m = Matches(meta, tag); m != 0; m &= m - 1) {
        const int i = FirstMarked(m);
        const Entry* e = b->entries[i].Peek();
        if (e == nullptr || !(e->key == key)) continue;
        auto [nv, op] = fn(&e->value);
        if (op == ComputeOp::kDelete) {
          const std::uint64_t new_meta = SetByte(meta, 0x80, i);
          b->meta.store(new_meta, std::memory_order_release);
          const EntryRef old = b->entries[i].Exchange({});
          lock.unlock();
          t->AddSize(-1);
          if (new_meta == kEmptyMeta && t->len != kMinTableLen && t->SumSize() <= ShrinkThreshold(t->len))
            then = Then::kShrink;
          return std::pair<V, bool>{old->value, true};
        }
        if (op == ComputeOp::kUpdate) {
          const EntryRef old = b->entries[i].Exchange(EntryRef(new Entry{key, std::move(nv)}));
          return std::pair<V, bool>{old->value, true};
        }
        return std::pair<V, bool>{e->value, true};
      }
      if (free_bucket == nullptr) {
        if (const std::uint64_t empty = meta & kEmptySlots; empty != 0) {
          free_bucket = b;
          free_slot = FirstMarked(empty);
        }
      }
    }

    if (free_bucket == nullptr && t->SumSize() > static_cast<std::int64_t>(t->len * kSlots * 3 / 4)) {
      then = Then::kGrow;
      return std::nullopt;
    }
    auto [nv, op] = fn(nullptr);
    if (op != ComputeOp::kUpdate) return std::pair<V, bool>{std::move(nv), false};
    EntryRef entry(new Entry{key, nv});
    if (free_bucket != nullptr) {
      free_bucket->meta.store(SetByte(free_bucket->meta.load(std::memory_order_relaxed), tag, free_slot),
                              std::memory_order_release);
      free_bucket->entries[free_slot].Exchange(std::move(entry));
    } else {
      auto* added = new Bucket;
      added->meta.store(SetByte(kEmptyMeta, tag, 0), std::memory_order_relaxed);
      added->entries[0].Exchange(std::move(entry));
      last->next.store(added, std::memory_order_release);
    }
    lock.unlock();
    t->AddSize(1);
    return std::pair<V, bool>{std::move(nv), false};
  }

  void WaitForResize() const {
    std::unique_lock lock(resize_mu_);
    resize_cv_.wait(lock, [this] { return !resizing_.load(std::memory_order_acquire); });
  }

  void EndResize() {
    {
      std::lock_guard lock(resize_mu_);
      resizing_.store(false, std::memory_order_release);
    }
    resize_cv_.notify_all();
  }

  static std::int64_t ShrinkThreshold(std::size_t len) { return static_cast<std::int64_t>(len * kSlots / 128); }

  void Resize(Hint hint) {
    bool expected = false;
    if (!resizing_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      WaitForResize();
      return;
    }
    // Only the resizer replaces the table: it uses it without counting in.
    Table* t = Current();
    std::size_t n = 0;
    switch (hint) {
      case Hint::kGrow:
        n = t->len * 2;
        break;
      case Hint::kShrink:
        if (t->len <= kMinTableLen || t->SumSize() > ShrinkThreshold(t->len)) {
          EndResize();
          return;
        }
        n = t->len / 2;
        break;
      case Hint::kClear:
        n = kMinTableLen;
        break;
    }
    auto* fresh = new Table(n);
    if (hint != Hint::kClear) {
      for (std::size_t i = 0; i < t->len; ++i) {
        Bucket& root = t->buckets[i];
        std::int64_t copied = 0;
        std::lock_guard lock(root.mu);
        for (Bucket* b = &root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) {
            if (const Entry* e = slot.Peek()) {
              AppendTo(*fresh, EntryRef::Share(e));
              ++copied;
            }
          }
        }
        fresh->stripes[i & (fresh->stripe_count - 1)].c.fetch_add(copied, std::memory_order_relaxed);
      }
    }
    table_.store(fresh, std::memory_order_seq_cst);
    retired_.Add(t);
    ReclaimHeld();
    EndResize();
  }

  // Frees the replaced tables that no thread can still be looking at. The
  // caller holds `resizing_`.
  void ReclaimHeld() { reclaim_.store(retired_.Reclaim(), std::memory_order_relaxed); }

  // A table left over from a resize (a thread was counted in on its stripe
  // then), freed at a later change once it can be.
  void TryReclaim() {
    bool expected = false;
    if (!resizing_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    ReclaimHeld();
    EndResize();
  }

  // Puts an entry into a table that is not published yet.
  static void AppendTo(Table& t, EntryRef e) {
    const std::uint64_t h = HashOf(t, e->key);
    const std::uint8_t tag = h & 0x7F;
    Bucket* b = &t.buckets[Index(t, h)];
    for (;;) {
      const std::uint64_t meta = b->meta.load(std::memory_order_relaxed);
      if (const std::uint64_t empty = meta & kEmptySlots; empty != 0) {
        const int i = FirstMarked(empty);
        b->meta.store(SetByte(meta, tag, i), std::memory_order_relaxed);
        b->entries[i].Exchange(std::move(e));
        return;
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (next == nullptr) {
        next = new Bucket;
        next->meta.store(SetByte(kEmptyMeta, tag, 0), std::memory_order_relaxed);
        next->entries[0].Exchange(std::move(e));
        b->next.store(next, std::memory_order_relaxed);
        return;
      }
      b = next;
    }
  }

  mutable std::atomic<Table*> table_{nullptr};
  std::atomic<bool> resizing_{false};
  std::atomic<bool> reclaim_{false};  // `retired_` holds a table
  detail::Retired<Table> retired_;    // changed only while `resizing_` is held
  mutable std::mutex resize_mu_;
  mutable std::condition_variable resize_cv_;
};

}  // namespace zentra::common::xsync
