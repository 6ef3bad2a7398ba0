#pragma once
// Bytes a stream holds for its reader, as slices of the blocks they were
// received in, under a lock of their own: the side that receives pushes and
// ends them on its context, a reader takes them on any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace zentra::common::bytes {

/// Received bytes: `data` stays valid while `hold` is kept.
struct Slice {
  std::shared_ptr<const std::byte[]> hold;
  const std::byte* data = nullptr;
  std::size_t size = 0;
};

/// A block whose slices all went may be filled again by its owner, which
/// sees that through the block's use count and an acquire fence. Thread
/// sanitizer does not model fences: these tell it the same order (a slice's
/// release on a reader's thread before the owner's reuse), and are nothing
/// in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void SliceReleased(const void* block) { __tsan_release(const_cast<void*>(block)); }
inline void BlockReused(const void* block) { __tsan_acquire(const_cast<void*>(block)); }
#else
inline void SliceReleased(const void*) {}
inline void BlockReused(const void*) {}
#endif

/// The bytes a stream holds for its reader, under a lock of their own: the
/// session pushes and ends them on its context, readers take them on any.
class HeldBytes {
 public:
  /// Session side: more bytes; a kept waiter is returned, for the caller to
  /// call once it has pushed what it received.
  [[nodiscard]] std::move_only_function<void()> Push(Slice s);
  /// Session side: no more bytes come (end of stream, reset, failure,
  /// close); a kept waiter is called. Held bytes stay readable.
  void End();
  /// Drops everything held; the number of bytes dropped.
  std::size_t Clear();
  std::size_t Buffered();
  /// Any thread: up to `into.size()` bytes, in order.
  std::size_t Take(std::span<std::byte> into);
  /// Any thread: keeps `wake` to be called once when bytes come, the bytes
  /// end or `Kick` is called, and returns true; when bytes are held or have
  /// ended already, calls it now and returns false.
  bool Await(std::move_only_function<void()> wake);
  /// Calls a kept waiter now, from the calling thread.
  void Kick();

 private:
  std::mutex mu_;
  std::deque<Slice> chunks_;
  std::size_t head_off_ = 0;  // bytes of chunks_.front() already taken
  std::size_t buffered_ = 0;
  bool ended_ = false;
  std::move_only_function<void()> waiter_;
};

}  // namespace zentra::common::bytes
