/*
 * Keeps received slices in a queue whose byte count, head offset and single waiter change together
 * under one mutex. A reader drains with Take and, finding nothing, leaves a callback with Await;
 * Push, End or Kick moves that callback out, so it fires at most once. Callbacks run with the
 * mutex released, since it is not recursive and they may call back in.
 */
#include "common/bytes/held.h"

#include <algorithm>

#include "common/bytes/copy.h"

namespace zentra::common::bytes {

std::move_only_function<void()> HeldBytes::Push(Slice s) {
  std::lock_guard lock(mu_);
  buffered_ += s.size;
  chunks_.push_back(std::move(s));
  auto wake = std::move(waiter_);
  waiter_ = nullptr;
  return wake;
}

void HeldBytes::End() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    wake = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (wake) wake();
}

void HeldBytes::Kick() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (wake) wake();
}

std::size_t HeldBytes::Clear() {
  std::deque<Slice> gone;  // released after the lock
  std::lock_guard lock(mu_);
  const auto n = buffered_;
  gone.swap(chunks_);
  head_off_ = 0;
  buffered_ = 0;
  return n;
}

std::size_t HeldBytes::Buffered() {
  std::lock_guard lock(mu_);
  return buffered_;
}

std::size_t HeldBytes::Take(std::span<std::byte> into) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // A 10-byte slice read into 4 bytes leaves head_off_ at 4, and the next call resumes there.
  while (n < into.size() && !chunks_.empty()) {
    auto& front = chunks_.front();
    const auto take = std::min(into.size() - n, front.size - head_off_);
    common::bytes::Copy(into.data() + n, front.data + head_off_, take);
    n += take;
    head_off_ += take;
    if (head_off_ == front.size) {
      // Has to precede pop_front, which destroys the hold read here.
      SliceReleased(front.hold.get());
      chunks_.pop_front();
      head_off_ = 0;
    }
  }
  buffered_ -= n;
  return n;
}

bool HeldBytes::Await(std::move_only_function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that also guards the store, so a Push cannot slip between them
    // unnoticed.
    if (buffered_ == 0 && !ended_) {
      waiter_ = std::move(wake);
      return true;
    }
  }
  wake();
  return false;
}

}  // namespace zentra::common::bytes
