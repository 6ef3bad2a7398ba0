#pragma once
// Salamander: each UDP packet of the QUIC connection goes out as an 8-byte
// random salt followed by the packet XORed with BLAKE2b-256(key ‖ salt), the
// 32-byte digest repeated. A packet of 8 bytes or fewer is dropped.

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "common/net/contract/conn.h"

namespace zentra::transport::hysteria2 {

inline constexpr std::size_t kSalamanderSaltLength = 8;

class Salamander {
 public:
  explicit Salamander(std::string key) : key_(std::move(key)) {}
  /// `salt` ‖ `packet` XORed into `out` (packet size + 8 bytes).
  void Obfuscate(std::span<const std::byte> packet, const std::array<std::byte, kSalamanderSaltLength>& salt,
                 std::span<std::byte> out) const;
  /// The packet of an obfuscated datagram into `out` (its size - 8 bytes);
  /// false for one of 8 bytes or fewer.
  bool Deobfuscate(std::span<const std::byte> datagram, std::span<std::byte> out) const;

 private:
  std::array<std::byte, 32> Digest(std::span<const std::byte> salt) const;
  std::string key_;
};

/// `inner` with every datagram obfuscated on the way out and revealed on
/// the way in (undecodable ones dropped).
common::net::PacketConnPtr NewSalamanderConn(common::net::PacketConnPtr inner, std::string key);

}  // namespace zentra::transport::hysteria2
