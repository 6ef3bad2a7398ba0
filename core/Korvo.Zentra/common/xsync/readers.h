#pragma once
// Process-wide counts of the threads looking at shared tables and values, one
// counter per stripe of threads, each on a cache line of its own: a thread
// counts itself in and out on its own stripe only, so a reader writes no line
// that readers on other threads write too. Something a writer replaced is
// freed once every stripe has been seen at zero since (see `Map`,
// `Published`).

#include <atomic>
#include <cstdint>
#include <vector>

namespace zentra::common::xsync {

namespace detail {
inline constexpr unsigned kReaderStripes = 16;
struct alignas(64) ReaderStripe {
  std::atomic<std::uint64_t> n{0};
};
inline ReaderStripe g_reader_stripes[kReaderStripes];
inline std::atomic<unsigned> g_next_reader_stripe{0};

/// The calling thread's stripe, given in turn at its first use.
inline unsigned OwnStripe() {
  thread_local const unsigned stripe = g_next_reader_stripe.fetch_add(1, std::memory_order_relaxed) % kReaderStripes;
  return stripe;
}

/// Counts the calling thread in as looking while it lives.
class Reading {
 public:
  Reading() : n_(g_reader_stripes[OwnStripe()].n) { n_.fetch_add(1, std::memory_order_seq_cst); }
  ~Reading() { n_.fetch_sub(1, std::memory_order_release); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  std::atomic<std::uint64_t>& n_;
};

/// The stripes with no thread counted in, one bit each.
inline std::uint32_t IdleStripes() {
  std::uint32_t idle = 0;
  for (unsigned i = 0; i < kReaderStripes; ++i)
    if (g_reader_stripes[i].n.load(std::memory_order_seq_cst) == 0) idle |= 1u << i;
  return idle;
}
inline constexpr std::uint32_t kAllStripes = (1u << kReaderStripes) - 1;

/// What a writer replaced, kept until no thread can still be looking at it.
/// Used under the writer's own exclusion.
template <class T>
class Retired {
 public:
  Retired() = default;
  Retired(const Retired&) = delete;
  Retired& operator=(const Retired&) = delete;
  ~Retired() {
    for (auto& h : held_) delete h.p;
  }
  void Add(const T* p) { held_.push_back(Held{p, 0}); }
  /// Frees what every stripe has been idle since; whether anything is left.
  bool Reclaim() {
    const std::uint32_t idle = IdleStripes();
    std::erase_if(held_, [&](Held& h) {
      h.idle_seen |= idle;
      if (h.idle_seen != kAllStripes) return false;
      delete h.p;
      return true;
    });
    return !held_.empty();
  }

 private:
  struct Held {
    const T* p;
    std::uint32_t idle_seen;  // stripes seen at zero since it was replaced
  };
  std::vector<Held> held_;
};
}  // namespace detail

}  // namespace zentra::common::xsync
