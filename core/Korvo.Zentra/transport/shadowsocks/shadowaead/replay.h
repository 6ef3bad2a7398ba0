#pragma once
// The salt replay filter of a Shadowsocks AEAD server: salts it has seen (its
// clients' and its own) within the last two generations of `capacity` each.
// A recorded stream that is sent again starts with a salt already seen and is
// refused before anything of it reaches the tunnel.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace zentra::transport::shadowsocks::shadowaead {

class SaltFilter {
 public:
  explicit SaltFilter(std::size_t capacity = 1 << 16) : capacity_(capacity) {}
  /// Records `salt`; false when it was seen before (and then changes nothing).
  bool CheckAndAdd(std::span<const std::uint8_t> salt);
  /// Records `salt` (one this side sent).
  void Add(std::span<const std::uint8_t> salt);

 private:
  void Insert(std::string key);
  std::mutex mu_;
  std::size_t capacity_;
  std::unordered_set<std::string> current_, previous_;
};

}  // namespace zentra::transport::shadowsocks::shadowaead
