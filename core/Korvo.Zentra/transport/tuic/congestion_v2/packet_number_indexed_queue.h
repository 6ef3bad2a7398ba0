/*
 * Keeps state for rising packet numbers so that a lookup is an offset from the oldest number
 * rather than a search. Emplace appends at the back and fills skipped numbers with empty slots,
 * and RemoveUpTo trims the front. Between calls a non-empty ring has a present entry at both ends,
 * so an empty ring and a present_ of 0 mean the same thing; Emplace and LastPacket rely on that.
 */
#pragma once
// Per-packet state indexed by packet number: a ring whose head is the oldest
// tracked number; gaps are empty slots.

#include <cstdint>

#include "common/congestion/congestion.h"
#include "transport/tuic/congestion_v2/ring_buffer.h"

namespace zentra::transport::tuic::congestion_v2 {

using common::congestion::PacketNumber;

template <class T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(std::size_t slots = 256) : entries_(slots) {}

  // The pointer goes into the ring's own storage, so an Emplace that grows the ring, or the
  // removal of this entry, makes it unusable.
  T* Get(PacketNumber n) {
    if (n == common::congestion::kInvalidPacketNumber || present_ == 0 || n < first_) return nullptr;
    const auto off = static_cast<std::uint64_t>(n - first_);
    if (off >= entries_.Len()) return nullptr;
    auto& w = entries_.Offset(off);
    return w.present ? &w.entry : nullptr;
  }

  bool Emplace(PacketNumber n, T entry) {
    if (n == common::congestion::kInvalidPacketNumber) return false;
    if (present_ == 0) {
      entries_.PushBack({true, std::move(entry)});
      present_ = 1;
      first_ = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    // With first_ at 10 and three slots (10 to 12), adding 15 gives 5 - 3 = 2 empty slots for 13
    // and 14, and 15 then lands at offset 5.
    const auto gap = static_cast<std::uint64_t>(n - first_) - entries_.Len();
    for (std::uint64_t i = 0; i < gap; ++i) entries_.PushBack({});
    entries_.PushBack({true, std::move(entry)});
    ++present_;
    return true;
  }

  /// Drops every slot below `p`, then the empty slots at the head.
  void RemoveUpTo(PacketNumber p) {
    while (!entries_.Empty() && first_ != common::congestion::kInvalidPacketNumber && first_ < p) {
      if (entries_.Front().present) --present_;
      entries_.PopFront();
      ++first_;
    }
    // With 10 and 13 present, RemoveUpTo(11) drops 10 above and the gaps 11 and 12 here, which
    // leaves first_ at 13.
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_;
    }
    if (entries_.Empty()) first_ = common::congestion::kInvalidPacketNumber;
  }

  PacketNumber FirstPacket() const { return first_; }
  PacketNumber LastPacket() const {
    return present_ == 0 ? common::congestion::kInvalidPacketNumber
                         : first_ + static_cast<PacketNumber>(entries_.Len()) - 1;
  }
  std::size_t NumberOfPresentEntries() const { return present_; }
  std::size_t EntrySlotsUsed() const { return entries_.Len(); }

 private:
  struct Wrapper {
    bool present = false;
    T entry{};
  };
  RingBuffer<Wrapper> entries_;
  std::size_t present_ = 0;
  PacketNumber first_ = common::congestion::kInvalidPacketNumber;
};

}  // namespace zentra::transport::tuic::congestion_v2
