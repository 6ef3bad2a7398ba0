/*
 * Stores a queue in one vector, with head_ at the oldest element and tail_ at the next free slot,
 * both wrapping at the vector's size. Equal indexes can mean empty or full, and full_ tells the
 * two apart. PushBack grows the vector first when there is no room; Front, Back, PopFront and
 * Offset abort the process when the element asked for does not exist.
 */
#pragma once
// A growable ring: pushes at the back, pops at the front, doubles when full.

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace zentra::transport::tuic::congestion_v2 {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t slots = 0) : ring_(slots) {}

  void PushBack(T v) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(v);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  T PopFront() {
    Check(!Empty());
    T v = std::move(ring_[head_]);
    // The slot stays in the vector after the pop, so it is overwritten to let go of whatever the
    // moved-from value still holds.
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
    return v;
  }
  T& Front() {
    Check(!Empty());
    return ring_[head_];
  }
  T& Back() {
    Check(!Empty());
    // Adding the size first keeps the unsigned index from going below zero when tail_ is 0.
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  T& Offset(std::size_t i) {
    Check(i < Len());
    return ring_[(head_ + i) % ring_.size()];
  }
  std::size_t Len() const {
    if (full_) return ring_.size();
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  void Clear() {
    for (auto& v : ring_) v = T{};
    head_ = tail_ = 0;
    full_ = false;
  }
  std::size_t Slots() const { return ring_.size(); }
  std::size_t Head() const { return head_; }
  /// The slot itself, for tests of the layout.
  const T& Slot(std::size_t i) const { return ring_[i]; }

 private:
  static void Check(bool ok) {
    if (!ok) std::abort();  // an internal fault: no path of the controllers reaches it
  }
  void Grow() {
    const std::size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : 2 * old);
    std::size_t j = 0;
    // Elements move in queue order, which undoes the wrap: a full ring of 4 with head_ at 2 moves
    // slots 2, 3, 0, 1 to 0 through 3, and tail_ becomes 4 in a ring of 8.
    for (std::size_t i = head_; i < old; ++i) next[j++] = std::move(ring_[i]);
    for (std::size_t i = 0; i < head_ && j < old; ++i) next[j++] = std::move(ring_[i]);
    ring_ = std::move(next);
    head_ = 0;
    tail_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  std::size_t head_ = 0, tail_ = 0;
  bool full_ = false;
};

}  // namespace zentra::transport::tuic::congestion_v2
