#pragma once
// The receive counter window of one session: a counter is accepted once, and
// only while it is not older than the window behind the highest seen.

#include <array>
#include <cstdint>

namespace zentra::transport::wireguard {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBits = 2048;

  /// Whether `counter` would be accepted (checked before decrypting).
  bool Check(std::uint64_t counter) const {
    if (counter > last_ || !any_) return true;
    if (last_ - counter >= kBits) return false;
    return !Bit(counter);
  }
  /// Records `counter` after the packet authenticated; false when it was a
  /// replay after all.
  bool Accept(std::uint64_t counter) {
    if (!Check(counter)) return false;
    if (!any_ || counter > last_) {
      const std::uint64_t shift = any_ ? counter - last_ : kBits;
      if (shift >= kBits) {
        words_.fill(0);
      } else {
        for (std::uint64_t c = last_ + 1; c <= counter; ++c) Clear(c);
      }
      last_ = counter;
      any_ = true;
    }
    Set(counter);
    return true;
  }

 private:
  bool Bit(std::uint64_t c) const { return (words_[(c / 64) % kWords] >> (c % 64)) & 1; }
  void Set(std::uint64_t c) { words_[(c / 64) % kWords] |= std::uint64_t{1} << (c % 64); }
  void Clear(std::uint64_t c) { words_[(c / 64) % kWords] &= ~(std::uint64_t{1} << (c % 64)); }
  static constexpr std::size_t kWords = kBits / 64;
  std::array<std::uint64_t, kWords> words_{};
  std::uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace zentra::transport::wireguard
